# The generator of the unrolled forward DCT kernels (codec/dct_forward.cpp and its four- and
# eight-tile twins codec/dct_forward_x4.cpp and codec/dct_forward_x8.cpp). The generated files
# are committed; tests/codec checks that they are what the rules give now, and the target
# regenerate_forward_dct rewrites them after a change of the rules.
add_library(forward_dct_rules STATIC forward_dct_rules.cpp)
# The rules share the cosine index and the scales with the kernels (codec/dct.h, header only).
target_include_directories(forward_dct_rules PUBLIC ${PROJECT_SOURCE_DIR})

add_executable(gen_forward_dct gen_forward_dct.cpp)
target_link_libraries(gen_forward_dct PRIVATE forward_dct_rules)

add_custom_target(regenerate_forward_dct
  COMMAND gen_forward_dct ${PROJECT_SOURCE_DIR}/codec/dct_forward.cpp
  COMMAND gen_forward_dct --x4 ${PROJECT_SOURCE_DIR}/codec/dct_forward_x4.cpp
  COMMAND gen_forward_dct --x8 ${PROJECT_SOURCE_DIR}/codec/dct_forward_x8.cpp
  DEPENDS gen_forward_dct
  COMMENT "Regenerating codec/dct_forward.cpp, codec/dct_forward_x4.cpp and codec/dct_forward_x8.cpp"
  VERBATIM)
