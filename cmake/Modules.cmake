# One static library per module; include paths are relative to the source
# root ("quarvelle/src/engine/error.h").
function(qv_library name)
  cmake_parse_arguments(A "" "" "SRCS;DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SRCS})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${A_DEPS})
endfunction()

# A GoogleTest program beside the code it tests; every test becomes a CTest.
# Labels: "no-sanitizer" keeps its tests out of the sanitizer builds; "tsan"
# runs them under ThreadSanitizer in CI too (the target tsan_tests builds
# just those programs).
function(qv_test name)
  if(NOT BRACKENHUE_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SRCS;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${A_SRCS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 120 PROPERTIES LABELS "${A_LABELS}")
  if("tsan" IN_LIST A_LABELS)
    set_property(GLOBAL APPEND PROPERTY QV_TSAN_TESTS ${name})
  endif()
endfunction()

# A libFuzzer target; built only with BRACKENHUE_FUZZ (clang).
function(qv_fuzzer name)
  if(NOT BRACKENHUE_FUZZ)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SRCS;DEPS" ${ARGN})
  add_executable(${name} ${A_SRCS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/fuzz)
endfunction()

# Compiles the bytes of `input` into `target` as  std::string_view ns::symbol().
# The generated source is rebuilt whenever the file changes.
function(qv_embed_file target input namespace symbol)
  set(out "${CMAKE_CURRENT_BINARY_DIR}/${symbol}_embedded.cc")
  add_custom_command(
    OUTPUT "${out}"
    COMMAND ${CMAKE_COMMAND} -DINPUT=${input} -DOUTPUT=${out} -DNAMESPACE=${namespace}
            -DSYMBOL=${symbol} -P ${PROJECT_SOURCE_DIR}/cmake/EmbedFile.cmake
    DEPENDS "${input}" "${PROJECT_SOURCE_DIR}/cmake/EmbedFile.cmake"
    COMMENT "Embedding ${input}")
  target_sources(${target} PRIVATE "${out}")
endfunction()
