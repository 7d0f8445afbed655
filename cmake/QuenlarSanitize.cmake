# Sanitizer builds: what every program of the build shares.

# The executables of <dir> and of every folder below it.
function(quenlar_executables_below dir out)
  set(found)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE")
      list(APPEND found ${target})
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir ${subdirs})
    quenlar_executables_below(${subdir} below)
    list(APPEND found ${below})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# Links engine/platform/PluginModuleKeeper.cpp into every executable, so plugin modules stay mapped
# until each program ends and leaks inside them carry their module's name. Call once, after every
# target is defined.
function(quenlar_keep_plugin_modules_loaded)
  add_library(quenlar_plugin_module_keeper OBJECT ${PROJECT_SOURCE_DIR}/engine/platform/PluginModuleKeeper.cpp)
  quenlar_executables_below(${PROJECT_SOURCE_DIR} programs)
  foreach(program ${programs})
    target_link_libraries(${program} PRIVATE quenlar_plugin_module_keeper ${CMAKE_DL_LIBS})
  endforeach()
endfunction()
