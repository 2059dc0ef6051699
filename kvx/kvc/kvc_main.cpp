// Filter policy compiler `kvc`: turns an XML filter policy into a filter configuration file.
#include "kvc.h"

int main(int argc, char **argv) { return kvc_run(argc, argv); }
