#pragma once
// How the OpenMP threads of the plug-ins wait between their parallel work.

namespace nbx::host {

// Unless the user chose (OMP_WAIT_POLICY or GOMP_SPINCOUNT set), the
// plug-ins' OpenMP threads wait asleep ("passive") instead of spinning. A
// plug-in shares the processor with its host, the renderer and whatever
// else runs: threads that spin while they wait take the cores from the very
// threads they wait for, and on a busy machine an 8-thread run then takes
// many times longer than one thread (the simulation passes its barriers
// hundreds of times per sub-step). Asleep, a wait costs a wake-up of a few
// microseconds instead, which an idle machine hardly notices. The OpenMP
// runtime reads the setting once, when the first plug-in loads it: this must
// run before any plug-in is loaded.
void choose_openmp_waiting();

}  // namespace nbx::host
