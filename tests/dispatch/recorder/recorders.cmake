# The recorder modules, built once for every test folder (tests/CMakeLists.txt includes this file
# before it adds them): one module per id from recorder_module.cpp, which notes each event in the
# probe of tests/events/probe and answers through the hook a test sets (recorder.h).
add_library(dispatch_recorder_hook SHARED ${CMAKE_CURRENT_LIST_DIR}/recorder_hook.cpp)
target_include_directories(dispatch_recorder_hook PUBLIC ${CMAKE_CURRENT_LIST_DIR}
    ${CMAKE_SOURCE_DIR}/src/Modules/common/include)

function(recorder_module name id)
    xeld_add_module(dispatch_recorder_${name} SOURCES ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/recorder_module.cpp
        LIBS dispatch_recorder_hook xeld_test_probe)
    target_compile_definitions(dispatch_recorder_${name} PRIVATE RECORDER_MODULE_ID=${id})
endfunction()

# The dispatcher tests' own ids.
recorder_module(a 0x210000)
recorder_module(b 0x220000)
recorder_module(observer 0x119000)

# Modules that the system reaches by id, each as dispatch_recorder_<hex id>: the agent bridge, the
# process exclusion and scan control modules, and the outside modules of the agent's commands.
set(XELD_RECORDER_MODULES)
foreach(id 132000 232000 24b000 319000 332000 47d000 500400 525800 54b000 564000 57d000 596000 600400)
    recorder_module(${id} 0x${id})
    list(APPEND XELD_RECORDER_MODULES dispatch_recorder_${id})
endforeach()
