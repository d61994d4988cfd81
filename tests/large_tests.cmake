# Read by CTest after the discovered engine tests exist (tests/CMakeLists.txt adds it).
set_tests_properties(FileManagerTest.FileLargerThanTwoGibibytesRoundTrips PROPERTIES LABELS large COST 10000)
