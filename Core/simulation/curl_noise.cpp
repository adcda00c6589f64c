#include "Core/simulation/curl_noise.h"

namespace nbx {

CurlNoise::CurlNoise(SimulationPipelineManager* m) : manager(m) {}

// No noise force yet.
void CurlNoise::addForces(VelocityField&) {}

bool CurlNoise::addDivergence(MField&) { return false; }

}  // namespace nbx
