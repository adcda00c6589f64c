// The one unit that defines the Direct3D interface ids. vkd3d declares them
// hidden, so every library that uses them links this unit (nbx_d3d is static).
#define INITGUID
#include "nbxd3d/d3d12.h"
