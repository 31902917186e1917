# The generator of the unrolled forward DCT kernel (codec/dct_forward.cpp). The generated file
# is committed; tests/codec checks that it is what the rules give now, and the target
# regenerate_forward_dct rewrites it after a change of the rules.
add_library(forward_dct_rules STATIC forward_dct_rules.cpp)
# The rules share the cosine index and the scales with the kernels (codec/dct.h, header only).
target_include_directories(forward_dct_rules PUBLIC ${CMAKE_CURRENT_SOURCE_DIR} ${PROJECT_SOURCE_DIR})

add_executable(gen_forward_dct gen_forward_dct.cpp)
target_link_libraries(gen_forward_dct PRIVATE forward_dct_rules)

add_custom_target(regenerate_forward_dct
  COMMAND gen_forward_dct ${PROJECT_SOURCE_DIR}/codec/dct_forward.cpp
  DEPENDS gen_forward_dct
  COMMENT "Regenerating codec/dct_forward.cpp"
  VERBATIM)
