// ThreadSanitizer's built-in suppressions for the test programs that lay a
// page on the simulated glass: OpenCV may decode it through GDAL, whose own
// mutexes (in an uninstrumented library) TSan reports as a lock-order
// inversion. Nothing of ours is suppressed.
extern "C" const char* __tsan_default_suppressions()
{
    return "deadlock:libgdal.so\n";
}
