/*
 * Draws a container's voxels as a stack of translucent polygons cut through its box. Each draw
 * stores the frame, makes sure the device objects and pipelines exist, builds the slice triangles
 * on the CPU, copies them into the frame slot's buffer, updates the volume texture, and then
 * records one draw call. The frame's slot picks the vertex buffer, and its fence and value decide
 * when replaced pipelines may go. Errors are thrown by the inner steps and caught in draw, which
 * logs them; a change of device drops all objects so that a later draw can build them again.
 */
#include "Core/d3d/volume_slicing.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "Core/d3d/com_exception.h"
#include "Core/util/system/log.h"

namespace nbx {

using d3d::throw_if_failed;
using nbxd3d::ComPtr;

namespace {
// Also serves as a signal: create_root_signature throws this text and draw compares against it to
// decide whether to release the objects.
const char* const kMismatch = "VolumeSlicing: device mismatch";
}

// Looks at the bottom row of a column-major matrix, which is 0 0 0 1 when w does not depend on the
// position. A usual perspective matrix has -1 at index 11 and 0 at index 15, so the largest
// deviation is 1, far above the tolerance.
bool is_orthographic(const Matrix4d& p) {
    const double d = std::max({std::fabs(p[3]), std::fabs(p[7]), std::fabs(p[11]), std::fabs(p[15] - 1.0)});
    return d < 1e-6;
}

// Values 0-15 hold the combined matrix, 16-31 the inverse modelview, 32-47 the map from data box
// to unit cube and 48 the slice spacing. The order and the total of 49 have to match root
// parameter 0 and the shader's constants. Products and the inverse are worked out in double and
// narrowed afterwards.
std::array<float, 49> slice_constants(const Matrix4d& projection, const Matrix4d& modelview,
                                      const ContainerRenderInfo& info) {
    std::array<float, 49> c{};
    const Matrix4f mvp = matrix4_to_float(matrix4_mul(projection, modelview));
    const Matrix4f inv = matrix4_to_float(invert_matrix4(modelview));
    const Matrix4f unit = box_to_unit_transform(info.data_box);
    std::copy(mvp.begin(), mvp.end(), c.begin());
    std::copy(inv.begin(), inv.end(), c.begin() + 16);
    std::copy(unit.begin(), unit.end(), c.begin() + 32);
    c[48] = info.slice_spacing();
    return c;
}

VolumeSlicing::VolumeSlicing() { vertices_.reserve(18 * 64); }

VolumeSlicing::~VolumeSlicing() {
    // The GPU may still run frames that use these objects.
    releases_.drain();
    // Copies run on their own queue with their own fence, so the waits for frames do not cover an
    // upload that is still running.
    if (copy_fence_) nbxd3d::wait_for_fence(copy_fence_.get(), copy_counter_);
    if (frame_.fence) nbxd3d::wait_for_fence(frame_.fence.get(), frame_.value - 1);
    release_all();
}

// Clears the keys, sizes and counters along with the objects they describe. Dropping the root
// signature lets create_root_signature accept another device, and dropping the perspective
// pipeline makes load_shaders build everything again, although pipeline_desc_ keeps its old
// contents. Waiting for the GPU is not done here.
void VolumeSlicing::release_all() {
    copy_list_.reset();
    copy_list_open_ = false;
    copy_fence_.reset();
    transfer_upload_.reset();
    transfer_texture_.reset();
    volume_upload_.reset();
    release_volume_texture();
    copy_queue_.reset();
    copy_allocator_.reset();
    for (auto& b : vertex_buffers_) b.reset();
    vertex_capacity_ = {};
    vertex_view_ = {};
    pipeline_ortho_.reset();
    pipeline_persp_.reset();
    pipeline_ortho_preint_.reset();
    pipeline_persp_preint_.reset();
    root_signature_.reset();
    descriptor_heap_.reset();
    for (auto& heap : descriptor_heaps_) heap.reset();
    device_.reset();
    volume_key_ = 0;
    transfer_key_ = 0;
    transfer_size_ = {};
    copy_counter_ = 0;
}

void VolumeSlicing::draw(ID3D12CommandQueue* queue, ID3D12GraphicsCommandList* list,
                         const d3d::RenderTargetStateI& state, const Matrix4d& projection,
                         const Matrix4d& modelview, const ContainerRenderInfo& info, const GpuFrame& frame) {
    const Box3d& box = info.data_box;
    // A box with min above max on some axis is empty and is skipped; a flat box with min equal to
    // max goes on.
    if (!list || box.min[0] > box.max[0] || box.min[1] > box.max[1] || box.min[2] > box.max[2]) return;
    // Stored before anything else runs, because load_shaders takes the fence and value from it and
    // update_vertex_data the slot.
    frame_ = frame;
    releases_.purge();
    try {
        initialize(list, state);
        // The modelview's linear part and translation: its first three
        // columns (values 0-2, 4-6, 8-10) are the images of the axes.
        Transform3d view;
        view.m.a0 = Vec3d{modelview[0], modelview[1], modelview[2]};
        view.m.a1 = Vec3d{modelview[4], modelview[5], modelview[6]};
        view.m.a2 = Vec3d{modelview[8], modelview[9], modelview[10]};
        view.t = Vec3d{modelview[12], modelview[13], modelview[14]};
        const SliceBox slice_box = make_slice_box(view, box, false);
        // Slices come before the volume texture, so a redraw without any polygon returns without
        // touching the texture.
        if (!update_slices(slice_box, info, modelview)) return;  // nothing to draw
        update_volume_texture(queue, info);
        const bool ortho = is_orthographic(projection);
        // A transfer curve selects the pre-integrated pixel shader, and the projection selects the
        // vertex shader, giving four combinations.
        ID3D12PipelineState* pipeline = info.transfer_spline
                                            ? (ortho ? pipeline_ortho_preint_ : pipeline_persp_preint_).get()
                                            : (ortho ? pipeline_ortho_ : pipeline_persp_).get();
        const std::array<float, 49> b0 = slice_constants(projection, modelview, info);
        const float b1[2] = {info.value_scale, info.value_offset};
        // Recording starts only here, after the pipelines, vertices and textures are ready, so a
        // failure in those steps leaves the command list without this draw's state.
        list->SetPipelineState(pipeline);
        state.set_render_targets(list);
        state.set_viewport(list);
        state.set_scissor(list);
        ID3D12DescriptorHeap* heaps[] = {descriptor_heap_.get()};
        // The heap has to be set before a table that points into it, and the root signature before
        // its constants and table, since changing the signature invalidates the root arguments.
        list->SetDescriptorHeaps(1, heaps);
        list->SetGraphicsRootSignature(root_signature_.get());
        list->SetGraphicsRoot32BitConstants(0, 49, b0.data(), 0);
        list->SetGraphicsRoot32BitConstants(1, 2, b1, 0);
        list->SetGraphicsRootDescriptorTable(2, descriptor_heap_->GetGPUDescriptorHandleForHeapStart());
        list->IASetPrimitiveTopology(D3D_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
        list->IASetVertexBuffers(0, 1, &vertex_view_);
        // A vertex is three floats, 12 bytes, so a single quad slice of 72 bytes draws 6 vertices.
        list->DrawInstanced(vertex_view_.SizeInBytes / 12, 1, 0, 0);
        ++stats_.draws_recorded;
    } catch (const std::exception& e) {
        log_message(std::string("VolumeSlicing: ") + e.what(), 3);
        // The draw that notices the new device shows nothing; with the objects gone, the next one
        // starts from scratch on that device.
        if (std::string(e.what()) == kMismatch) release_all();
    }
}

void VolumeSlicing::initialize(ID3D12GraphicsCommandList* list, const d3d::RenderTargetStateI& state) {
    ComPtr<ID3D12Device> device = d3d::device_of(list);
    if (!device) throw std::runtime_error("VolumeSlicing::initialize: null device");
    // The root signature's device decides; the one of the last draw is kept.
    create_root_signature(device.get());
    device_ = device;
    if (!copy_queue_) {
        D3D12_COMMAND_QUEUE_DESC qd{};
        qd.Type = D3D12_COMMAND_LIST_TYPE_COPY;
        qd.Priority = D3D12_COMMAND_QUEUE_PRIORITY_NORMAL;
        throw_if_failed(device->CreateCommandQueue(&qd, IID_ID3D12CommandQueue, copy_queue_.put_void()));
    }
    if (!copy_allocator_)
        throw_if_failed(device->CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE_COPY, IID_ID3D12CommandAllocator,
                                                       copy_allocator_.put_void()));
    load_shaders(device.get(), state);
}

// The parameters are 49 constants at b0, 2 at b1 and one table of two textures at t2 and t3. That
// costs 49 + 2 + 1 = 52 of the 64 DWORDs a root signature may use, so there is little room for
// more constants. An existing signature is kept if it belongs to `device`.
void VolumeSlicing::create_root_signature(ID3D12Device* device) {
    if (root_signature_) {
        if (d3d::device_of(root_signature_.get()).get() != device) throw std::runtime_error(kMismatch);
        return;
    }
    D3D12_ROOT_PARAMETER params[3]{};
    params[0].ParameterType = D3D12_ROOT_PARAMETER_TYPE_32BIT_CONSTANTS;
    params[0].Constants = {0, 0, 49};
    params[0].ShaderVisibility = D3D12_SHADER_VISIBILITY_ALL;
    params[1].ParameterType = D3D12_ROOT_PARAMETER_TYPE_32BIT_CONSTANTS;
    params[1].Constants = {1, 0, 2};
    params[1].ShaderVisibility = D3D12_SHADER_VISIBILITY_ALL;
    D3D12_DESCRIPTOR_RANGE range{};
    range.RangeType = D3D12_DESCRIPTOR_RANGE_TYPE_SRV;
    range.NumDescriptors = 2;
    range.BaseShaderRegister = 2;
    range.RegisterSpace = 0;
    range.OffsetInDescriptorsFromTableStart = D3D12_DESCRIPTOR_RANGE_OFFSET_APPEND;
    params[2].ParameterType = D3D12_ROOT_PARAMETER_TYPE_DESCRIPTOR_TABLE;
    params[2].DescriptorTable = {1, &range};
    params[2].ShaderVisibility = D3D12_SHADER_VISIBILITY_ALL;
    D3D12_STATIC_SAMPLER_DESC samplers[2]{};
    // Sampler s0 returns zero outside the 0..1 range, while s1 repeats the edge texel, so its
    // border colour has no effect.
    for (int i = 0; i < 2; ++i) {
        D3D12_STATIC_SAMPLER_DESC& s = samplers[i];
        s.Filter = D3D12_FILTER_MIN_MAG_MIP_LINEAR;
        const D3D12_TEXTURE_ADDRESS_MODE mode = i == 0 ? D3D12_TEXTURE_ADDRESS_MODE_BORDER
                                                       : D3D12_TEXTURE_ADDRESS_MODE_CLAMP;
        s.AddressU = s.AddressV = s.AddressW = mode;
        s.MipLODBias = 0;
        s.MaxAnisotropy = 16;
        s.ComparisonFunc = D3D12_COMPARISON_FUNC_LESS_EQUAL;
        s.BorderColor = i == 0 ? D3D12_STATIC_BORDER_COLOR_TRANSPARENT_BLACK : D3D12_STATIC_BORDER_COLOR_OPAQUE_WHITE;
        s.MinLOD = 0;
        s.MaxLOD = D3D12_FLOAT32_MAX;
        s.ShaderRegister = i;
        s.RegisterSpace = 0;
        s.ShaderVisibility = D3D12_SHADER_VISIBILITY_ALL;
    }
    D3D12_ROOT_SIGNATURE_DESC rs{};
    rs.NumParameters = 3;
    rs.pParameters = params;
    rs.NumStaticSamplers = 2;
    rs.pStaticSamplers = samplers;
    rs.Flags = D3D12_ROOT_SIGNATURE_FLAG_ALLOW_INPUT_ASSEMBLER_INPUT_LAYOUT;
    root_signature_ = d3d::create_root_signature(device, rs);
}

void VolumeSlicing::load_shaders(ID3D12Device* device, const d3d::RenderTargetStateI& state) {
    // The perspective pipeline stands for all four here. The shaders are compiled before
    // pipeline_desc_ is overwritten, so a compile error leaves the earlier description and
    // pipelines as they were.
    if (pipeline_persp_ && state.is_compatible(pipeline_desc_)) return;
    const char* file = "VolumeSlicing.hlsl";
    ComPtr<ID3DBlob> vs_persp = d3d::compile_shader(file, "vertex_persp", "vs_5_0");
    ComPtr<ID3DBlob> vs_ortho = d3d::compile_shader(file, "vertex_ortho", "vs_5_0");
    ComPtr<ID3DBlob> ps = d3d::compile_shader(file, "pixel", "ps_5_0");
    ComPtr<ID3DBlob> ps_preint = d3d::compile_shader(file, "pixel_preint", "ps_5_0");
    d3d::fill_pipeline_defaults(pipeline_desc_);
    pipeline_desc_.pRootSignature = root_signature_.get();
    pipeline_desc_.PrimitiveTopologyType = D3D12_PRIMITIVE_TOPOLOGY_TYPE_TRIANGLE;
    // Blends colours already weighted by opacity: result = source + destination * (1 - source
    // alpha). A source of 0.2 with alpha 0.5 over 0.6 gives 0.5. The result depends on the order
    // in which the slices are drawn.
    D3D12_RENDER_TARGET_BLEND_DESC& blend = pipeline_desc_.BlendState.RenderTarget[0];
    blend.BlendEnable = TRUE;
    blend.SrcBlend = D3D12_BLEND_ONE;
    blend.DestBlend = D3D12_BLEND_INV_SRC_ALPHA;
    blend.BlendOp = D3D12_BLEND_OP_ADD;
    blend.SrcBlendAlpha = D3D12_BLEND_ONE;
    blend.DestBlendAlpha = D3D12_BLEND_INV_SRC_ALPHA;
    blend.BlendOpAlpha = D3D12_BLEND_OP_ADD;
    state.apply_to_pipeline(pipeline_desc_);
    auto make = [&](ID3DBlob* vs, ID3DBlob* pixel, ComPtr<ID3D12PipelineState>& out) {
        // The shader pointers go into a copy, because the compiled blobs die with this function
        // while pipeline_desc_ lives on for later compatibility checks.
        D3D12_GRAPHICS_PIPELINE_STATE_DESC desc = pipeline_desc_;
        desc.VS = {vs->GetBufferPointer(), vs->GetBufferSize()};
        desc.PS = {pixel->GetBufferPointer(), pixel->GetBufferSize()};
        ComPtr<ID3D12PipelineState> p;
        throw_if_failed(device->CreateGraphicsPipelineState(&desc, IID_ID3D12PipelineState, p.put_void()));
        // A pipeline an earlier frame still uses waits for it.
        if (out && frame_.fence) releases_.retire(ComPtr<ID3D12Pageable>(out.get()), frame_.fence, frame_.value);
        out = p;
    };
    make(vs_persp.get(), ps.get(), pipeline_persp_);
    make(vs_persp.get(), ps_preint.get(), pipeline_persp_preint_);
    make(vs_ortho.get(), ps_preint.get(), pipeline_ortho_preint_);
    make(vs_ortho.get(), ps.get(), pipeline_ortho_);
}

bool VolumeSlicing::update_slices(const SliceBox& slice_box, const ContainerRenderInfo& info,
                                  const Matrix4d& modelview) {
    vertices_.clear();
    if (info.slice_mode == SLICE_MODE_AXIS) {
        // Drops the sign and counts from zero, so -3 becomes axis 2.
        const int axis = std::abs(dominant_view_axis(modelview)) - 1;
        polygon_.clear();
        axis_slice_quad(axis, polygon_, info.slice_position, info.data_box);
        if (polygon_.size() == 4) {
            // Splits the quad into two triangles along the diagonal from corner 0 to corner 2.
            for (int i : {0, 1, 2, 0, 2, 3}) vertices_.push_back(polygon_[i]);
        }
    } else {
        auto add_polygon = [&](double t) {
            slice_box_polygon(slice_box, polygon_, t);
            if (polygon_.size() < 3) return;
            // Fans the polygon out from corner 0, which needs a convex outline with its corners in
            // order. Five corners give three triangles, or 9 vertices; fewer than three corners
            // add nothing.
            for (size_t i = 1; i + 1 < polygon_.size(); ++i) {
                vertices_.push_back(polygon_[0]);
                vertices_.push_back(polygon_[i]);
                vertices_.push_back(polygon_[i + 1]);
            }
        };
        const double spacing = info.slice_spacing();
        if (spacing > 0.0) {
            // At least two slices are made, and the cap is applied before the cast so that a tiny
            // spacing cannot overflow the int. A depth of 10 with spacing 3 gives 4 slices, at t =
            // 0.875, 0.625, 0.375 and 0.125: the middles of four equal layers, added from high t
            // to low.
            const double n = std::max(2.0, std::ceil(slice_box.depth_length / spacing));
            const int count = static_cast<int>(std::min(n, 1e6));
            // A plane cuts a box in at most six corners, so a slice needs at most 12 vertices and
            // the reserve is not outgrown.
            vertices_.reserve(size_t(count) * 18);
            for (int k = count - 1; k >= 0; --k) add_polygon((k + 0.5) / count);
        } else {
            // Without a spacing, the slice position is used directly as t for one slice.
            add_polygon(info.slice_position);
        }
    }
    return update_vertex_data(vertices_.data(), vertices_.size());
}

bool VolumeSlicing::update_vertex_data(const Vec3f* vertices, size_t count) {
    stats_.last_vertex_count = count;
    // No vertices: nothing to draw. A buffer of width 0 would crash the
    // device here, so none is asked for.
    if (count == 0) return false;
    const size_t bytes = count * sizeof(Vec3f);
    // Each slot has its own buffer, rewritten in place, so the GPU must be done with the slot's
    // previous frame by now.
    const uint32_t slot = frame_.slot % kFrameSlots;
    ComPtr<ID3D12Resource>& buffer = vertex_buffers_[slot];
    if (!buffer || vertex_capacity_[slot] < bytes) {
        // The slot's previous frame has finished: its buffer can go now.
        size_t capacity = 4096;
        while (capacity < bytes) capacity *= 2;
        buffer.reset();
        D3D12_HEAP_PROPERTIES heap{};
        heap.Type = D3D12_HEAP_TYPE_UPLOAD;
        heap.CreationNodeMask = 1;
        heap.VisibleNodeMask = 1;
        D3D12_RESOURCE_DESC desc{};
        desc.Dimension = D3D12_RESOURCE_DIMENSION_BUFFER;
        desc.Width = capacity;
        desc.Height = 1;
        desc.DepthOrArraySize = 1;
        desc.MipLevels = 1;
        desc.SampleDesc.Count = 1;
        desc.Layout = D3D12_TEXTURE_LAYOUT_ROW_MAJOR;
        // Uses the device stored by initialize, which therefore has to run first.
        throw_if_failed(device_->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &desc,
                                                         D3D12_RESOURCE_STATE_GENERIC_READ, nullptr,
                                                         IID_ID3D12Resource, buffer.put_void()));
        if (!buffer) throw std::runtime_error("VolumeSlicing::update_vertex_data: failed to create vertex buffer");
        vertex_capacity_[slot] = capacity;
        ++stats_.vertex_buffers_created;
    }
    void* mapped = nullptr;
    const D3D12_RANGE none{0, 0};
    throw_if_failed(buffer->Map(0, &none, &mapped));
    std::memcpy(mapped, vertices, bytes);
    buffer->Unmap(0, nullptr);
    // The view covers the bytes written and not the capacity, because draw works out its vertex
    // count from this size.
    vertex_view_ = {buffer->GetGPUVirtualAddress(), static_cast<UINT>(bytes), 12};
    return true;
}

}  // namespace nbx
