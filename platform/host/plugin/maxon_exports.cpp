// Data the 2023 generation's plug-ins export: the host finds the
// component system's entry and the processor-yield hook through them.
// Nothing here uses them yet; their presence marks a 2023 plug-in.

extern "C" {
__attribute__((visibility("default"))) void* g_maxon = nullptr;
__attribute__((visibility("default"))) void* g_CpuYieldDelegate = nullptr;
}
