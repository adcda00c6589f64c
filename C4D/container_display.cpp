// The display of interactive runs: the simulation thread copies the shown
// channel of each finished frame into the container's display field, and
// the viewport drawing moves it into its texture.

#include <cuda_runtime.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <thread>

#include "C4D/c4d_fluid_container.h"
#include "C4D/run/c4d_simulation_thread.h"
#include "C4D/simulation_dialog.h"
#include "Core/math/field_set.h"
#include "Core/util/cuda_host_util.h"
#include "Core/util/common/exception.h"
#include "Core/util/system/log.h"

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

Int32 smoke_channel_choice(const BaseContainer& data) { return data.GetInt32(OVOLUME_SMOKE_CHANNEL, 1097); }

Int32 fire_channel_choice(const BaseContainer& data) { return data.GetInt32(OVOLUME_FIRE_CHANNEL, 1100); }

Int32 displayed_channel_choice(const BaseContainer& data) {
    switch (data.GetInt32(OVOLUME_DISPLAY_COLORS, DISPLAY_COLORS_GRADIENT)) {
        case DISPLAY_COLORS_SMOKE: return smoke_channel_choice(data);
        case DISPLAY_COLORS_FIRE: return fire_channel_choice(data);
        default: return data.GetInt32(OVOLUME_DISPLAY_CHANNEL, 1098);
    }
}

double C4DFluidContainer::updateDisplayField(FieldSet& frame, bool redraw) {
    BaseContainer* bc = data();
    if (bc && bc->GetInt32(OVOLUME_DISPLAY_MODE, DISPLAY_MODE_SLICES) != DISPLAY_MODE_BOX_ONLY) {
        const std::string& channel = channel_name_for_id(displayed_channel_choice(*bc));
        MField field = frame.get_field(channel);
        const double voxel_size = frame.voxel_size();
        const double seconds = frame.time_seconds();
        const IntBox box = frame.bbox();
        {
            std::lock_guard<std::mutex> lock(displayMutex);
            displayChannel = channel;
            // A copy a drawing took (displayCopy) shares the voxels of the
            // display field: each delivery makes a new field rather than
            // writing into the one a drawing may still read.
            if (field.valid()) {
                // On the drawing context's device the texture upload can go
                // through CUDA-OpenGL interoperability.
                DisplayDeviceScope device(displayDevice);
                displayField.reset();
                displayField.set_memory_type(displayDevice < 0 ? FieldMemoryType::CPU : field.memory_type());
                displayField.copy_from(field);
            } else if (displayField.valid()) {
                MField zeros;
                zeros.set_memory_type(displayField.memory_type());
                zeros.resize(displayField.dims());
                zeros.zero();
                displayField = zeros;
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

std::shared_ptr<C4DSimulationThread> C4DFluidContainer::drawInteractiveRun(bool& active) {
    active = false;
    std::shared_ptr<C4DSimulationThread> run = get_simulation_dialog()->thread;
    if (!run || run->userContainer() != this || run->interactive != 1) {
        std::lock_guard<std::mutex> lock(displayMutex);
        displayField.reset();
        return nullptr;
    }
    active = run->isActive();
    if (active) run->updateSimObjects();
    return run;
}

C4DFluidContainer::DisplayCopy C4DFluidContainer::displayCopy() {
    std::lock_guard<std::mutex> lock(displayMutex);
    DisplayCopy copy;
    copy.field = displayField;
    copy.box = displayBox;
    copy.voxelSize = displayVoxelSize;
    copy.time = displayTime;
    return copy;
}

void C4DFluidContainer::applyAutoRange(BaseContainer& bc, const std::string& key, const MField& field) {
    if (!bc.GetBool(OVOLUME_DISPLAY_AUTO_RANGE, true) || rangeData_ == key) return;
    float lo = 0.0f, hi = 0.0f;
    mfield_value_range(field, lo, hi);
    // Said once per data: the key below keeps the next draws quiet.
    if (!storeDisplayRange(bc, lo, hi))
        log_message("Automatic display range: the frame drawn has no finite value; the range stays as it was", 2);
    rangeData_ = key;
}

bool C4DFluidContainer::storeDisplayRange(BaseContainer& bc, float lo, float hi) {
    if (!std::isfinite(lo) || !std::isfinite(hi)) return false;
    bc.SetFloat(OVOLUME_DISPLAY_MIN, lo);
    bc.SetFloat(OVOLUME_DISPLAY_MAX, hi);
    return true;
}

}  // namespace nbx
