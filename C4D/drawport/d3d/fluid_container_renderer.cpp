/*
 * Draws one fluid container into the host's Direct3D 12 viewport during the overlay pass. Draw
 * catches exceptions around draw, which gathers the container's render info, takes queue and
 * device from the host's context, records boxes and slices into its own list and submits it. Fence
 * values tie the steps together: submitted_ is the last one signalled, handed_out_ the one being
 * recorded, and the value modulo kFrameSlots picks the allocator. A redraw that fails before its
 * signal leaves submitted_ alone, so the next one on the same device takes the same value and
 * slot.
 */
#include "C4D/drawport/d3d/fluid_container_renderer.h"

#include <stdexcept>

#include "C4D/c4d_fluid_container.h"
#include "C4D/c4d_view_matrices.h"
#include "C4D/drawport/d3d/render_info_gather.h"
#include "C4D/ui/preview_dialog.h"
#include "Core/d3d/com_exception.h"
#include "Core/util/system/log.h"

namespace nbx {

using nbxd3d::ComPtr;

namespace {

// The result owns the reference QueryInterface added. A null source and a refused interface both
// give an empty pointer, so callers test only that.
template <class T>
ComPtr<T> query(IUnknown* from, REFIID iid) {
    ComPtr<T> out;
    if (from && FAILED(from->QueryInterface(iid, out.put_void()))) out.reset();
    return out;
}

ComPtr<ID3D12CommandQueue> get_command_queue(maxon::DrawportContext* context) {
    ComPtr<ID3D12CommandQueue> q =
        context ? query<ID3D12CommandQueue>(context->GetInternalPointer(maxon::DRAWPORT_POINTER_QUEUE),
                                            IID_ID3D12CommandQueue)
                : nullptr;
    if (!q) log_message("ERROR: Failed to obtain ID3D12CommandQueue from DrawportContext", 3);
    return q;
}

// The set must not be null; draw checks it first. A missing colour or depth target is logged and
// passed on as an empty pointer.
ComPtr<ID3D12Resource> get_target_resource(maxon::DrawportFramebufferTargetSetInterface* set, Int32 which) {
    ComPtr<ID3D12Resource> r = query<ID3D12Resource>(set->GetInternalPointer(which), IID_ID3D12Resource);
    if (!r) log_message("ERROR: Failed to obtain ID3D12Resource from DrawportFramebufferTargetSetInterface", 3);
    return r;
}

// Closes the list on every way out of a draw that reset it: a list left
// open makes the next Reset fail, and the next draw would record onto the
// stale recording.
struct OpenList {
    ID3D12GraphicsCommandList* list;
    // Refers to the renderer's own list_open_, so draw can clear it before its own Close and the
    // destructor then does not close the list twice.
    bool& open;
    ~OpenList() {
        if (open && list) list->Close();
        open = false;
    }
};

}  // namespace

// The wait comes before the members are released, since the GPU may still be using what they hold.
FluidContainerRenderer::~FluidContainerRenderer() { finish_frames(); }

void FluidContainerRenderer::finish_frames() {
    if (!fence_ || !queue_) return;
    // With submitted_ 7 and handed_out_ 8, a redraw gave out 8 and left without signalling it: 8
    // is signalled here and then waited for. If that signal fails, the wait is for 7.
    if (handed_out_ > submitted_) {
        if (SUCCEEDED(queue_->Signal(fence_.get(), handed_out_))) submitted_ = handed_out_;
    }
    nbxd3d::wait_for_fence(fence_.get(), submitted_);
}

maxon::Result FluidContainerRenderer::Draw(const maxon::ViewportRenderObject& object,
                                           maxon::DrawportCommandListRef& commands, const maxon::DrawPass& pass,
                                           const maxon::ViewportRenderView& view) {
    // Nothing leaves this entry: the host only ever hears success.
    try {
        draw(object, commands, pass, view);
    } catch (const std::exception& e) {
        log_message(std::string("FluidContainerRenderer: ") + e.what(), 3);
    } catch (...) {
        log_message("FluidContainerRenderer: unknown exception", 3);
    }
    return maxon::Result::Ok();
}

void FluidContainerRenderer::draw(const maxon::ViewportRenderObject& object, maxon::DrawportCommandListRef& commands,
                                  const maxon::DrawPass& pass, const maxon::ViewportRenderView& view) {
    BaseObject* op = object.GetHostObject();
    if (!op) return;
    ContainerRenderInfo info;
    gather_container_render_info(op, info);
    if (!info.found_container) return;
    auto* container = op->GetNodeData<C4DFluidContainer>();
    if (!container || container->isProxy()) return;
    if (!(pass.GetDrawPassType() == maxon::DRAWPASS_TYPE_OVERLAY)) return;
    if (!view.GetHostView()) return;
    // The preview window looks through the camera this view draws with.
    hand_view_camera_to_preview(view.GetHostView(), op->GetDocument());

    ComPtr<ID3D12CommandQueue> queue = get_command_queue(commands.GetContext());
    if (!queue) {
        log_message("FluidContainerRenderer: ID3D12CommandQueue not found", 3);
        return;
    }
    ComPtr<ID3D12Device> device;
    // The device is asked of the queue itself, because a list can only run on a queue of the
    // device that made it.
    if (FAILED(queue->GetDevice(IID_ID3D12Device, device.put_void())) || !device) {
        log_message("FluidContainerRenderer: ID3D12Device not found", 3);
        return;
    }
    if (device_ != device) {
        // A new device (or the first): what ran on the old one finishes
        // before its objects go; the list and allocators belong to it.
        finish_frames();
        list_.reset();
        for (auto& a : allocators_) a.reset();
        slot_values_ = {};
        fence_.reset();
        submitted_ = handed_out_ = 0;
        device_ = device;
        queue_ = queue;
        if (FAILED(device->CreateFence(0, D3D12_FENCE_FLAG_NONE, IID_ID3D12Fence, fence_.put_void()))) {
            log_message("FluidContainerRenderer: CreateFence failed", 3);
            // With device_ empty, the next redraw sees a difference again and retries the whole
            // set-up.
            device_.reset();
            return;
        }
    }
    queue_ = queue;

    // If kFrameSlots were 3 and submitted_ 6, this redraw would take value 7 and slot 1, whose
    // allocator last served value 4.
    const uint64_t next = submitted_ + 1;
    const uint32_t slot = uint32_t(next % kFrameSlots);
    ComPtr<ID3D12CommandAllocator>& allocator = allocators_[slot];
    if (allocator) {
        // The frame last recorded with this allocator must have run.
        if (FAILED(nbxd3d::wait_for_fence(fence_.get(), slot_values_[slot])) || FAILED(allocator->Reset())) {
            log_message("FluidContainerRenderer: command allocator reset failed", 3);
            return;
        }
        ++allocator_resets_;
    } else {
        if (FAILED(device->CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE_DIRECT, IID_ID3D12CommandAllocator,
                                                  allocator.put_void())) ||
            !allocator) {
            allocator.reset();
            log_message("FluidContainerRenderer: CreateCommandAllocator failed", 3);
            return;
        }
        ++allocators_created_;
    }
    // A new list comes back already open on this allocator, so only one from an earlier redraw
    // needs Reset, which requires it to be closed.
    if (!list_) {
        if (FAILED(device->CreateCommandList(0, D3D12_COMMAND_LIST_TYPE_DIRECT, allocator.get(), nullptr,
                                             IID_ID3D12GraphicsCommandList, list_.put_void())) ||
            !list_) {
            list_.reset();
            log_message("FluidContainerRenderer: CreateCommandList failed", 3);
            return;
        }
    } else if (FAILED(list_->Reset(allocator.get(), nullptr))) {
        log_message("FluidContainerRenderer: Reset failed", 3);
        return;
    }
    list_open_ = true;
    OpenList guard{list_.get(), list_open_};
    // Set before slicing_ sees the value, so after an early way out below finish_frames still
    // knows which value to signal.
    handed_out_ = next;

    maxon::DrawportFramebufferTargetSetInterface* set = pass.GetDefaultFramebufferTargetSet();
    if (!set) {
        log_message("FluidContainerRenderer: GetDefaultFramebufferTargetSet returned nullptr", 3);
        return;
    }
    target_state_.update(device.get(), get_target_resource(set, maxon::FRAMEBUFFER_POINTER_COLOUR),
                         get_target_resource(set, maxon::FRAMEBUFFER_POINTER_DEPTH));

    Matrix4d V{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    Matrix4d P = V;
    container_display_transform(V, P, view.GetHostView());
    if (info.show_boxes) {
        // The right-hand matrix applies first: container to world, then view, then projection.
        const Matrix4f mvp = matrix4_to_float(matrix4_mul(matrix4_mul(P, V), info.container_matrix));
        std::array<float, 16> m;
        std::copy(mvp.begin(), mvp.end(), m.begin());
        boxes_.draw(list_.get(), target_state_, m, info.domain_box, {1, 1, 1});
        boxes_.draw(list_.get(), target_state_, m, info.data_box, {0, 1, 0});
    }
    const Matrix4d MV = matrix4_mul(V, info.container_matrix);
    if (info.data_flag)
        slicing_.draw(queue.get(), list_.get(), target_state_, P, MV, info, GpuFrame{fence_, next, slot});

    // Cleared before Close, so the guard leaves the list alone whether Close succeeds or not.
    list_open_ = false;
    if (FAILED(list_->Close())) {
        log_message("FluidContainerRenderer: Close failed", 3);
        return;
    }
    if (!commands.Execute(true).ok()) {
        log_message("maxon::DrawportCommandListRef::Execute failed", 3);
        return;
    }
    ID3D12CommandList* lists[] = {list_.get()};
    queue->ExecuteCommandLists(1, lists);
    // The signal is queued behind the list, so the fence reaches this value only once the GPU has
    // finished the list and its allocator can be reset.
    if (FAILED(queue->Signal(fence_.get(), next))) {
        log_message("FluidContainerRenderer: Signal failed", 3);
        return;
    }
    submitted_ = next;
    slot_values_[slot] = next;
}

}  // namespace nbx
