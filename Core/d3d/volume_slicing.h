#pragma once
// A container's voxels in the viewport as a stack of planar slices: the data
// box cut by planes facing the viewer (back to front) or by one plane across
// its dominant axis; each cut is rasterised, and the pixel shader looks the
// voxel value up in a 3-D texture, maps it through a transfer table and
// blends the result over what is drawn.
//
// GPU lifetimes: the viewport records a frame while earlier frames may still
// run. The caller tells each draw which frame it records (GpuFrame); every
// object the slicing replaces waits for the frames that used it before it
// is released, the volume and transfer textures are rewritten only after
// the frames that sampled them, and upload buffers and the copy allocator
// only after the copies that read them.

#include <array>
#include <cstdint>
#include <vector>

#include "Core/d3d/container_render_info.h"
#include "Core/d3d/d3d_utils.h"
#include "Core/d3d/render_target_state.h"
#include "Core/math/cuda_field.h"
#include "Core/math/field.h"

#include <cuda_runtime.h>

namespace nbx {

// The frame a draw records: the caller's fence on the host queue signals
// `value` once the frame's commands have run; every value below it has
// been submitted already. Frames recorded into `slot` (0..kFrameSlots-1)
// earlier have finished when the caller hands it out again.
struct GpuFrame {
    nbxd3d::ComPtr<ID3D12Fence> fence;
    uint64_t value = 1;
    uint32_t slot = 0;
};
constexpr uint32_t kFrameSlots = 3;

// What the slicing uploaded, for tests and benchmarks.
struct SlicingStats {
    uint64_t volume_uploads = 0;
    uint64_t transfer_uploads = 0;
    uint64_t copy_submissions = 0;
    uint64_t bytes_copied = 0;
    uint64_t vertex_buffers_created = 0;
    uint64_t draws_recorded = 0;
    uint64_t last_vertex_count = 0;
};

class VolumeSlicingBase {
public:
    virtual ~VolumeSlicingBase() = default;
    virtual bool update_vertex_data(const Vec3f* vertices, size_t count) = 0;
};

// True when the fourth row of P is (0, 0, 0, 1) within 1e-6.
bool is_orthographic(const Matrix4d& projection);

// The 49 constants of b0: mvp, mv_inv, box_to_unit (sixteen floats each,
// OpenGL order) and the slice spacing.
std::array<float, 49> slice_constants(const Matrix4d& projection, const Matrix4d& modelview,
                                      const ContainerRenderInfo& info);

// FNV-1 over the transfer's inputs: density scale, slice spacing, value
// scale and offset, every colour-table entry, and the curve's knots.
uint64_t transfer_key(const ContainerRenderInfo& info);

class VolumeSlicing : public VolumeSlicingBase {
public:
    VolumeSlicing();
    VolumeSlicing(const VolumeSlicing&) = delete;
    VolumeSlicing& operator=(const VolumeSlicing&) = delete;
    ~VolumeSlicing() override;

    // Draws one container into `list`; logs every failure ("VolumeSlicing: "
    // + text) and never throws.
    void draw(ID3D12CommandQueue* queue, ID3D12GraphicsCommandList* list, const d3d::RenderTargetStateI& state,
              const Matrix4d& projection, const Matrix4d& modelview, const ContainerRenderInfo& info,
              const GpuFrame& frame);

    // Fills the vertices for the slice box; false when no vertex results
    // (nothing to draw, and no buffer is made).
    bool update_slices(const SliceBox& slice_box, const ContainerRenderInfo& info, const Matrix4d& modelview);
    bool update_vertex_data(const Vec3f* vertices, size_t count) override;
    void update_volume_texture(ID3D12CommandQueue* queue, const ContainerRenderInfo& info);

    const std::vector<Vec3f>& vertices() const { return vertices_; }
    const SlicingStats& stats() const { return stats_; }
    uint64_t volume_key() const { return volume_key_; }
    uint64_t transfer_key_value() const { return transfer_key_; }
    // Objects waiting for the GPU before their release.
    size_t pending_releases() const { return releases_.pending(); }
    const D3D12_VERTEX_BUFFER_VIEW& vertex_buffer_view() const { return vertex_view_; }
    ID3D12Resource* volume_texture() const { return volume_texture_.get(); }
    ID3D12Resource* transfer_texture() const { return transfer_texture_.get(); }

private:
    void initialize(ID3D12GraphicsCommandList* list, const d3d::RenderTargetStateI& state);
    void create_root_signature(ID3D12Device* device);
    void load_shaders(ID3D12Device* device, const d3d::RenderTargetStateI& state);
    // Lets go of every Direct3D object (after a device change; the caller
    // waited for the old device's frames).
    void release_all();

    // The copy list of this update, made on first use: waits for the
    // previous copies (their upload buffers and list), resets the allocator.
    ID3D12GraphicsCommandList* copy_list();
    // Creates or keeps (same size) a texture and its upload buffer, writes
    // the bytes and records the copy.
    void upload(ID3D12Device* device, nbxd3d::ComPtr<ID3D12Resource>& texture,
                nbxd3d::ComPtr<ID3D12Resource>& upload_buffer, std::array<int32_t, 3>& cached_size,
                D3D12_RESOURCE_DIMENSION dimension, DXGI_FORMAT format, std::array<int32_t, 3> size,
                uint32_t row_pitch_elements, uint32_t element_size, const void* data);
    void upload_field_cpu(const FieldT<float>& field);
    // Voxels on an NVIDIA GPU: CUDA copies them into the texture's memory,
    // shared with CUDA (needs Direct3D shared handles; vkd3d has none).
    void upload_field_cuda(CUDAField& field);
    // Lets the volume texture go (it waits for the frames that sampled it)
    // together with its CUDA import, which must never outlive the texture
    // it maps.
    void release_volume_texture();
    void upload_table_1d(const DiscreteFunction1D<Vec4f>& table);
    void upload_table_2d(const PreintegrationTable& table);
    void upload_textures(ID3D12CommandQueue* queue, const ContainerRenderInfo& info, bool volume_changed,
                         bool transfer_changed, uint64_t transfer);
    void write_views();
    // A texture the GPU may still sample waits for the frames recorded so far.
    void retire(nbxd3d::ComPtr<ID3D12Resource>& resource);

    std::vector<Vec3f> vertices_;
    std::vector<Vec3f> polygon_;
    uint64_t volume_key_ = 0;
    uint64_t transfer_key_ = 0;
    PreintegrationTable preintegration_table_;
    nbxd3d::ComPtr<ID3D12Device> device_;
    std::array<nbxd3d::ComPtr<ID3D12DescriptorHeap>, kFrameSlots> descriptor_heaps_;
    nbxd3d::ComPtr<ID3D12DescriptorHeap> descriptor_heap_;  // the current frame's
    nbxd3d::ComPtr<ID3D12RootSignature> root_signature_;
    nbxd3d::ComPtr<ID3D12PipelineState> pipeline_ortho_;
    nbxd3d::ComPtr<ID3D12PipelineState> pipeline_persp_;
    nbxd3d::ComPtr<ID3D12PipelineState> pipeline_ortho_preint_;
    nbxd3d::ComPtr<ID3D12PipelineState> pipeline_persp_preint_;
    D3D12_GRAPHICS_PIPELINE_STATE_DESC pipeline_desc_{};
    // One vertex buffer per frame slot: a slot's buffer is rewritten only
    // when the caller hands the slot out again, after its frame finished.
    std::array<nbxd3d::ComPtr<ID3D12Resource>, kFrameSlots> vertex_buffers_;
    std::array<size_t, kFrameSlots> vertex_capacity_{};
    D3D12_VERTEX_BUFFER_VIEW vertex_view_{};
    nbxd3d::ComPtr<ID3D12CommandAllocator> copy_allocator_;
    nbxd3d::ComPtr<ID3D12CommandQueue> copy_queue_;
    nbxd3d::ComPtr<ID3D12GraphicsCommandList> copy_list_;
    nbxd3d::ComPtr<ID3D12Resource> volume_texture_;
    nbxd3d::ComPtr<ID3D12Resource> volume_upload_;
    nbxd3d::ComPtr<ID3D12Resource> transfer_texture_;
    nbxd3d::ComPtr<ID3D12Resource> transfer_upload_;
    nbxd3d::ComPtr<ID3D12Fence> copy_fence_;
    std::array<int32_t, 3> volume_size_{};
    bool volume_shared_ = false;  // made shareable, for the CUDA path
    cudaExternalMemory_t cuda_memory_ = nullptr;
    cudaMipmappedArray_t cuda_mipmap_ = nullptr;
    std::array<int32_t, 3> transfer_size_{};
    uint32_t copy_counter_ = 0;
    bool copy_list_open_ = false;
    // The frame of the draw in progress.
    GpuFrame frame_;
    d3d::DeferredReleases releases_;
    SlicingStats stats_;
};

}  // namespace nbx
