# The tests that cannot pass under qemu-user, each with why: the limits and
# budgets they check are the product's, and the emulator does not fit in
# them. They carry the label emulation-unsafe, which tests/harness/test-arm64.sh
# alone excludes. Read by ctest (tests/CMakeLists.txt).
set(emulation_unsafe
  # The address-space limit covers the emulator too, whose code buffer alone is 128 MiB.
  e2e_test.EndToEnd.LogIsDeliveredWholeWithMemoryForLittleMoreThanItsText
  # Escaping and dumping a 96 MiB log under emulation takes the 3 s that the native run is held to.
  e2e_test.EndToEnd.RequestDumpOfAHugeLogIsWholeWithinTheBudget
  # The symbolizer child's 1 s budget: a 100-level stack takes it 2 s under emulation (0.2 s natively).
  stacktrace_test.RecordCurrentStack.KeepsTheInnermostHundredLevels
)
foreach(test IN LISTS emulation_unsafe)
  set_tests_properties(${test} PROPERTIES LABELS emulation-unsafe)
endforeach()
