#pragma once
// A container's bounding boxes in the viewport: the unit cube's twelve
// edges as lines, placed by one matrix, in one colour.

#include <array>
#include <cstdint>

#include "Core/d3d/render_target_state.h"
#include "Core/rendering/preview/slice_geometry.h"

namespace d3d {

// Corner i has x = +1 when bit 0 of i is set (else -1), y from bit 1, z
// from bit 2; the indices are the twelve edges as line segments.
extern const std::array<float, 24> kCubeVertices;
extern const std::array<uint16_t, 24> kCubeIndices;

// Maps the cube corner p to centre + p * extent / 2 (both zero for a box
// with min > max on some axis), sixteen floats in OpenGL order.
std::array<float, 16> box_corner_transform(const nbx::Box3d& box);

class BoxRenderer {
public:
    BoxRenderer() = default;
    BoxRenderer(const BoxRenderer&) = delete;
    BoxRenderer& operator=(const BoxRenderer&) = delete;
    ~BoxRenderer();

    // Creates what is missing on `device` (throws; "BoxRenderer: device
    // mismatch" when the objects belong to another device).
    void initialize(ID3D12Device* device, const RenderTargetStateI& state);
    // Records the box's edges; logs failures ("BoxRenderer: " + text) and
    // never throws. After a device mismatch the objects of the old device
    // are let go, so the next draw builds them on the new one: the caller
    // has waited for the old device's work before drawing on a new device.
    void draw(ID3D12GraphicsCommandList* list, const RenderTargetStateI& state, const std::array<float, 16>& matrix,
              const nbx::Box3d& box, const std::array<float, 3>& colour);

    // For tests: what the last draw recorded.
    const D3D12_VERTEX_BUFFER_VIEW& vertex_buffer_view() const { return vertex_view_; }
    const D3D12_INDEX_BUFFER_VIEW& index_buffer_view() const { return index_view_; }
    uint32_t pipeline_builds() const { return pipeline_builds_; }
    uint32_t last_index_count() const { return last_index_count_; }
    ID3D12Resource* vertex_buffer() const { return vertex_buffer_.get(); }
    ID3D12Resource* index_buffer() const { return index_buffer_.get(); }

private:
    ComPtr<ID3D12Resource> vertex_buffer_;
    ComPtr<ID3D12Resource> index_buffer_;
    D3D12_VERTEX_BUFFER_VIEW vertex_view_{};
    D3D12_INDEX_BUFFER_VIEW index_view_{};
    ComPtr<ID3D12RootSignature> root_signature_;
    ComPtr<ID3D12PipelineState> pipeline_;
    D3D12_GRAPHICS_PIPELINE_STATE_DESC pipeline_desc_{};
    uint32_t pipeline_builds_ = 0;
    uint32_t last_index_count_ = 0;
    void release_all();
};

}  // namespace d3d
