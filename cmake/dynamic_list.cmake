# Writes the linker's dynamic list of the restore library: its global data symbols except
# vtables and type information.
#
#   cmake -DNM=nm -DOBJECTS_FILE=objects.txt -DOUTPUT=fclrestore.dynamic-list -P dynamic_list.cmake
#
# The library binds every symbol that is not in the list to its own definition when it is linked,
# so the loader resolves a few hundred symbols fewer at every start. Data stays out of that: an
# executable that uses a variable of the library may hold its own copy of it (a copy relocation),
# and a static of an inline function must be one object for the library and its callers alike.
# Vtables and type information are only read (type_info compares by name), so two copies of one
# of them do no harm.
file(STRINGS "${OBJECTS_FILE}" objects)
execute_process(COMMAND "${NM}" -P -g --defined-only ${objects}
                OUTPUT_VARIABLE symbols RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "${NM} failed on the library's objects")
endif()
string(REPLACE "\n" ";" lines "${symbols}")
set(names)
foreach(line IN LISTS lines)
  # "NAME TYPE VALUE SIZE"; data: B D G R S V u (global), not _ZTV, _ZTI, _ZTS, _ZTT.
  if(line MATCHES "^([^ ]+) [BDGRSVu] ")
    set(name "${CMAKE_MATCH_1}")
    if(NOT name MATCHES "^_ZT[VIST]")
      list(APPEND names "${name}")
    endif()
  endif()
endforeach()
list(REMOVE_DUPLICATES names)
list(SORT names)
set(body "")
foreach(name IN LISTS names)
  string(APPEND body "  ${name};\n")
endforeach()
file(WRITE "${OUTPUT}" "{\n${body}};\n")
