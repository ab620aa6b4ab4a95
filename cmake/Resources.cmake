# Type libraries (widl), the message table (windmc) and the resource script (windres).
set(WINE_IDL_DIR /usr/include/wine/wine/windows)
set(WINE_STDOLE_DIR /usr/lib/i386-linux-gnu/wine/i386-windows)

find_package(Python3 REQUIRED COMPONENTS Interpreter)

# libid: the library's GUID as the IDL declares it (see cmake/repair-typelib-libid.py).
function(welko_idl name libid)
  set(idl ${CMAKE_SOURCE_DIR}/resources/${name}.idl)
  add_custom_command(
    OUTPUT ${WELKO_GENERATED}/${name}.tlb ${WELKO_GENERATED}/${name}.h
    # widl names the type library after the library block, which matches the file name here.
    COMMAND ${WIDL_EXECUTABLE} -m32 -t -h -I ${WINE_IDL_DIR} -L ${WINE_STDOLE_DIR}
            -H ${WELKO_GENERATED}/${name}.h ${idl}
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/cmake/repair-typelib-libid.py
            ${WELKO_GENERATED}/${name}.tlb ${libid}
    WORKING_DIRECTORY ${WELKO_GENERATED}
    DEPENDS ${idl} ${CMAKE_SOURCE_DIR}/cmake/repair-typelib-libid.py
    COMMENT "widl ${name}.idl")
endfunction()

welko_idl(ServiceLib 5C857421-9B4D-43F0-8948-CB0F12E0FDE9)
welko_idl(UpdaterLib 014C18B8-4A5A-435A-9E39-AC2D3DE3F161)

# windmc ends each entry with the line end of its source, and a message-table entry ends in CR LF:
# the source is given CR LF line ends here, whatever the checkout has.
configure_file(${CMAKE_SOURCE_DIR}/resources/Messages.mc ${WELKO_GENERATED}/Messages.mc @ONLY NEWLINE_STYLE CRLF)
add_custom_command(
  OUTPUT ${WELKO_GENERATED}/Messages.rc ${WELKO_GENERATED}/Messages.h ${WELKO_GENERATED}/MSG00409.bin
  COMMAND ${CMAKE_MC_COMPILER} -U -h ${WELKO_GENERATED} -r ${WELKO_GENERATED} ${WELKO_GENERATED}/Messages.mc
  DEPENDS ${WELKO_GENERATED}/Messages.mc
  COMMENT "windmc Messages.mc")

set(WELKO_GENERATED_HEADERS
  ${WELKO_GENERATED}/ServiceLib.h ${WELKO_GENERATED}/UpdaterLib.h ${WELKO_GENERATED}/Messages.h)
add_custom_target(welko_generated DEPENDS ${WELKO_GENERATED_HEADERS}
  ${WELKO_GENERATED}/ServiceLib.tlb ${WELKO_GENERATED}/UpdaterLib.tlb ${WELKO_GENERATED}/Messages.rc)

# The version and names of the version resources, from the project version and the build settings.
set(WELKO_VERSION_TWEAK 0)
if(PROJECT_VERSION_TWEAK)
  set(WELKO_VERSION_TWEAK ${PROJECT_VERSION_TWEAK})
endif()
configure_file(${CMAKE_SOURCE_DIR}/resources/Version.h.in ${WELKO_GENERATED}/Version.h @ONLY)

add_library(welko_resources OBJECT ${CMAKE_SOURCE_DIR}/resources/WelkoUpdate.rc)
target_include_directories(welko_resources PRIVATE ${CMAKE_SOURCE_DIR}/resources ${WELKO_GENERATED})
file(GLOB WELKO_RESOURCE_INPUTS CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/resources/*.rgs ${CMAKE_SOURCE_DIR}/resources/*.manifest ${CMAKE_SOURCE_DIR}/resources/*.h)
set_source_files_properties(${CMAKE_SOURCE_DIR}/resources/WelkoUpdate.rc PROPERTIES OBJECT_DEPENDS
  "${WELKO_GENERATED}/ServiceLib.tlb;${WELKO_GENERATED}/UpdaterLib.tlb;${WELKO_GENERATED}/Messages.rc;${WELKO_GENERATED}/Version.h;${CMAKE_SOURCE_DIR}/resources/VersionInfo.rc;${WELKO_RESOURCE_INPUTS}")
add_dependencies(welko_resources welko_generated)
