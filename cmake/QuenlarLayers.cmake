# Libraries per layer. Each engine library is a layer: the .cpp files of its
# folders, linked to the layers below it. Sources of a layer may include only
# headers of their own folders and of the layers they link, directly or through
# another layer; the layer check, a step of every build, fails on any other
# include, so an include pointing up is a build error.

# quenlar_layer(<target> FOLDERS <dir>... [SOURCES <file>...] [LINK <lib>...] [PRIVATE_LINK <lib>...])
# <dir> is relative to the project root.
function(quenlar_layer target)
  cmake_parse_arguments(L "" "" "FOLDERS;SOURCES;LINK;PRIVATE_LINK" ${ARGN})
  set(globs)
  foreach(folder ${L_FOLDERS})
    list(APPEND globs ${PROJECT_SOURCE_DIR}/${folder}/*.cpp)
  endforeach()
  file(GLOB sources CONFIGURE_DEPENDS ${globs})
  add_library(${target} STATIC ${sources} ${L_SOURCES})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${target} PUBLIC ${L_LINK} PRIVATE ${L_PRIVATE_LINK})
  quenlar_register_layer(${target} ${L_FOLDERS})
endfunction()

# Puts a library made elsewhere under the layer check: quenlar_register_layer(<target> <dir>...).
function(quenlar_register_layer target)
  set_property(GLOBAL APPEND PROPERTY QUENLAR_LAYERS ${target})
  set_property(TARGET ${target} PROPERTY QUENLAR_FOLDERS "${ARGN}")
endfunction()

# Writes every layer's folders and links to layers.txt and adds the check to
# every build. Call once, after every layer is defined.
function(quenlar_add_layer_check)
  get_property(layers GLOBAL PROPERTY QUENLAR_LAYERS)
  set(content "")
  foreach(target ${layers})
    get_target_property(folders ${target} QUENLAR_FOLDERS)
    string(APPEND content "${target}|${folders}|$<TARGET_PROPERTY:${target},LINK_LIBRARIES>\n")
  endforeach()
  file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/layers.txt CONTENT "${content}")
  add_custom_target(layer_check ALL
    COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/scripts/check-layers.py
            ${PROJECT_BINARY_DIR}/layers.txt ${PROJECT_SOURCE_DIR}
    COMMENT "Checking that no include points up a layer"
    VERBATIM)
endfunction()
