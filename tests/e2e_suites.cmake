# Lists the test suites of the end-to-end binary and writes one CTest entry per suite (or per shard of
# a suite named in SPLIT), so that a suite's shared fixture, such as a hub brought up once in
# SetUpTestSuite, serves every test of the suite instead of being made again for each test.
#
#   cmake -DBINARY=<e2e_tests> -DOUT=<file.cmake> [-DSPLIT=Suite=N,...] [-DLOCKS=Suite=lock,...]
#         [-DCOSTS=Suite=N,...] -P e2e_suites.cmake
#
# SPLIT runs a suite as N entries by GoogleTest's own sharding; LOCKS names a CTest resource lock that
# suites sharing engine-wide state take, so that they never run at the same time; COSTS gives CTest's
# COST, so that the long suites start first even where no earlier run left its timings.
execute_process(COMMAND "${BINARY}" --gtest_list_tests
  OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE result TIMEOUT 60)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${BINARY} --gtest_list_tests failed (${result}): ${errors}")
endif()

# Reads "Suite=value,..." into variables named <prefix>_<Suite>.
function(read_table table prefix)
  string(REPLACE "," ";" entries "${table}")
  foreach(entry IN LISTS entries)
    string(REPLACE "=" ";" pair "${entry}")
    list(GET pair 0 name)
    list(GET pair 1 value)
    set("${prefix}_${name}" "${value}" PARENT_SCOPE)
  endforeach()
endfunction()
read_table("${SPLIT}" split)
read_table("${LOCKS}" lock)
read_table("${COSTS}" cost)

string(REPLACE "\n" ";" lines "${listing}")
set(suites "")
foreach(line IN LISTS lines)
  # A suite line starts in the first column and ends with a dot, perhaps followed by a comment.
  if(line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
    list(APPEND suites "${CMAKE_MATCH_1}")
  endif()
endforeach()
if(NOT suites)
  message(FATAL_ERROR "${BINARY} lists no test suite")
endif()

set(script "")
foreach(suite IN LISTS suites)
  # The suite name as CTest and the lock table see it: parameterized suites keep their prefix.
  string(REPLACE "/" "." key "${suite}")
  set(count 1)
  if(DEFINED "split_${key}")
    set(count ${split_${key}})
  endif()
  math(EXPR last "${count} - 1")
  foreach(index RANGE ${last})
    set(name "e2e.${key}")
    set(env "")
    if(count GREATER 1)
      set(name "${name}.shard${index}")
      set(env "GTEST_TOTAL_SHARDS=${count};GTEST_SHARD_INDEX=${index}")
    endif()
    string(APPEND script "add_test([==[${name}]==] [==[${BINARY}]==] [==[--gtest_filter=${suite}.*]==])\n")
    string(APPEND script "set_tests_properties([==[${name}]==] PROPERTIES LABELS e2e TIMEOUT 1800")
    if(env)
      string(APPEND script " ENVIRONMENT [==[${env}]==]")
    endif()
    if(DEFINED "cost_${key}")
      string(APPEND script " COST ${cost_${key}}")
    endif()
    if(DEFINED "lock_${key}")
      string(APPEND script " RESOURCE_LOCK [==[${lock_${key}}]==]")
    endif()
    string(APPEND script ")\n")
  endforeach()
endforeach()
file(WRITE "${OUT}" "${script}")
