# The COM object classes are tested against a type library of their own: compiled from
# AtlTestLib.idl with widl and embedded in the test executable as TYPELIB 7.
set(atlcom_out ${CMAKE_CURRENT_BINARY_DIR}/atlcom_generated)
file(MAKE_DIRECTORY ${atlcom_out})
add_custom_command(
  OUTPUT ${atlcom_out}/AtlTestLib.tlb ${atlcom_out}/AtlTestLib.h
  # widl names the type library after the library block, which matches the file name here.
  COMMAND ${WIDL_EXECUTABLE} -m32 -t -h -I ${WINE_IDL_DIR} -L ${WINE_STDOLE_DIR}
          -H ${atlcom_out}/AtlTestLib.h ${suite_dir}/AtlTestLib.idl
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/cmake/repair-typelib-libid.py
          ${atlcom_out}/AtlTestLib.tlb 69560945-40AE-4146-81E9-652C4C7CCDFD
  WORKING_DIRECTORY ${atlcom_out}
  DEPENDS ${suite_dir}/AtlTestLib.idl ${CMAKE_SOURCE_DIR}/cmake/repair-typelib-libid.py
  COMMENT "widl AtlTestLib.idl")
add_custom_target(${suite_target}_idl DEPENDS ${atlcom_out}/AtlTestLib.tlb ${atlcom_out}/AtlTestLib.h)
add_dependencies(${suite_target} ${suite_target}_idl)
target_sources(${suite_target} PRIVATE ${suite_dir}/AtlTestLib.rc ${atlcom_out}/AtlTestLib.h)
target_include_directories(${suite_target} PRIVATE ${atlcom_out})
set_source_files_properties(${suite_dir}/AtlTestLib.rc PROPERTIES OBJECT_DEPENDS ${atlcom_out}/AtlTestLib.tlb)
