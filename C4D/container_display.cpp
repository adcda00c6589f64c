// The display of interactive runs: the simulation thread copies the shown
// channel of each finished frame into the container's display field, and
// the viewport drawing moves it into its texture.

#include <cuda_runtime.h>

#include <chrono>
#include <functional>
#include <thread>

#include "C4D/c4d_fluid_container.h"
#include "Core/math/field_set.h"
#include "Core/util/cuda_host_util.h"
#include "Core/util/exception.h"

namespace nbx {

namespace {

// Makes `device` the calling thread's current CUDA device for one copy and
// puts the previous one back; CUDA errors are logged and the copy happens
// on whatever device is current.
class DisplayDeviceScope {
public:
    explicit DisplayDeviceScope(int device) {
        if (device < 0) return;
        try {
            check_cuda_error(cudaGetDevice(&previous_), __FILE__, __LINE__, true);
            check_cuda_error(cudaSetDevice(device), __FILE__, __LINE__, true);
            switched_ = true;
        } catch (const CUDAException&) {
        }
    }
    ~DisplayDeviceScope() {
        if (!switched_) return;
        try {
            check_cuda_error(cudaSetDevice(previous_), __FILE__, __LINE__, true);
        } catch (const CUDAException&) {
        }
    }
    DisplayDeviceScope(const DisplayDeviceScope&) = delete;
    DisplayDeviceScope& operator=(const DisplayDeviceScope&) = delete;

private:
    int previous_ = 0;
    bool switched_ = false;
};

}  // namespace

double C4DFluidContainer::updateDisplayField(FieldSet& frame, bool redraw) {
    BaseContainer* bc = data();
    if (bc && bc->GetInt32(OVOLUME_DISPLAY_MODE, DISPLAY_MODE_SLICES) != DISPLAY_MODE_BOX_ONLY) {
        const std::string& channel = channel_name_for_id(bc->GetInt32(OVOLUME_DISPLAY_CHANNEL, 1098));
        MField field = frame.get_field(channel);
        const double voxel_size = frame.voxel_size();
        const double seconds = frame.time_seconds();
        const IntBox box = frame.bbox();
        {
            std::lock_guard<std::mutex> lock(displayMutex);
            displayChannel = channel;
            if (field.valid()) {
                // On the drawing context's device the texture upload can go
                // through CUDA-OpenGL interoperability.
                DisplayDeviceScope device(displayDevice);
                displayField.reset();
                displayField.set_memory_type(displayDevice < 0 ? FieldMemoryType::CPU : field.memory_type());
                displayField.copy_from(field);
            } else {
                displayField.zero();
            }
            displayVoxelSize = voxel_size;
            displayTime = seconds;
            displayBox = box;
            displayUpdated = true;
        }
        ++displayCounters_.updates;
        // At most one delivery per document frame.
        BaseDocument* doc = document();
        const double fps = doc ? doc->GetFps() : 0.0;
        if (fps > 0.0) {
            const double wait = 1.0 / fps - displayTimer_.elapsed();
            if (wait > 0.0) std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int64_t>(wait * 1000.0)));
        }
    }
    if (redraw) {
        if (!redrawPoster) throw std::bad_function_call();
        (*redrawPoster)();
    }
    return displayTimer_.restart();
}

}  // namespace nbx
