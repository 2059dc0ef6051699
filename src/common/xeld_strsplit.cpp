// The configuration list splitter. Tokens are collected whole before any copy is made, so a
// failing split leaves nothing allocated.
#include "xeld_strsplit.h"

#include <glib.h>

#include <string>
#include <vector>

namespace {

void EndToken(std::string &token, int32_t allow_blank, std::vector<std::string> &tokens) {
    if (!token.empty() || allow_blank != 0) tokens.push_back(token);
    token.clear();
}

}  // namespace

XELD_EXTERN_C_BEGIN

char **xeld_strsplit_list(const char *text, int32_t allow_blank) {
    if (text == nullptr || *text == '\0') return nullptr;
    std::vector<std::string> tokens;
    std::string token;
    int commas = 0;  // commas pending in the current run
    for (const char *p = text; *p; p++) {
        if (*p == ',') {
            if (++commas < 3) continue;
            commas = 0;  // the third comma of a run is a literal one
        } else if (commas > 0) {
            commas = 0;
            EndToken(token, allow_blank, tokens);
        }
        if (token.size() >= XELD_STRSPLIT_TOKEN_MAX) return nullptr;
        token += *p;
    }
    const bool had_characters = !token.empty();
    EndToken(token, allow_blank, tokens);
    if (had_characters && commas > 0) EndToken(token, allow_blank, tokens);
    if (tokens.empty()) return nullptr;

    char **array = g_new0(char *, tokens.size() + 1);
    for (size_t i = 0; i < tokens.size(); i++) array[i] = g_strdup(tokens[i].c_str());
    return array;
}

XELD_EXTERN_C_END
