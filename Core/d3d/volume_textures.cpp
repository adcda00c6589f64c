// The volume and transfer textures of the slicing: uploaded through the
// slicing's copy queue only when their keys change; the host queue waits on
// the GPU for the copies before it draws.

#include <cstring>
#include <stdexcept>

#include "Core/d3d/com_exception.h"
#include "Core/d3d/volume_slicing.h"

namespace nbx {

using d3d::throw_if_failed;
using nbxd3d::ComPtr;

namespace {

// Feeds a value's raw bytes into the running hash `h` and returns the new hash, so calls chain by
// passing each result on. T must have no padding, or equal values could hash differently.
template <class T>
uint64_t hash_value(T value, uint64_t h) {
    return fnv1_bytes(&value, sizeof(T), h);  // little-endian here
}

}  // namespace

// Chains each input into one order-dependent hash. Values are compared by their bits, so 0.0 and
// -0.0 give different keys and cost at most one extra upload. An input newly used to build either
// transfer table has to be hashed here too, or changing it would leave the old texture in use.
uint64_t transfer_key(const ContainerRenderInfo& info) {
    uint64_t h = kFnv1Start;
    h = hash_value(info.density_scale, h);
    h = hash_value(info.slice_spacing(), h);
    h = hash_value(info.value_scale, h);
    h = hash_value(info.value_offset, h);
    for (const Vec4f& c : info.colour_table.values)
        for (int i = 0; i < 4; ++i) h = hash_value(c[i], h);
    // Knots are hashed member by member, which keeps padding inside the struct out of the key.
    // Without a curve nothing is added.
    if (info.transfer_spline) {
        for (const RationalSpline::Knot& k : info.transfer_spline->knots()) {
            h = hash_value(k.x, h);
            h = hash_value(k.y, h);
            h = hash_value(k.slope_in, h);
            h = hash_value(k.slope_out, h);
            h = hash_value(k.bias_in, h);
            h = hash_value(k.bias_out, h);
            h = hash_value(k.mode_in, h);
            h = hash_value(k.mode_out, h);
        }
    }
    return h;
}

// Leaves `resource` null in every case, so the caller can create a new object in it. With a frame
// fence the old object is parked until that fence reaches the current frame's value; with no fence
// this reference is dropped at once.
void VolumeSlicing::retire(ComPtr<ID3D12Resource>& resource) {
    if (!resource) return;
    if (frame_.fence) releases_.retire(ComPtr<ID3D12Pageable>(resource.get()), frame_.fence, frame_.value);
    resource.reset();
}

ID3D12GraphicsCommandList* VolumeSlicing::copy_list() {
    if (copy_list_open_) return copy_list_.get();
    // The allocator and the upload buffers are reused only after the copies
    // that read them; copies run only when a key changed, so this rarely
    // waits at all.
    if (copy_fence_) throw_if_failed(nbxd3d::wait_for_fence(copy_fence_.get(), copy_counter_));
    throw_if_failed(copy_allocator_->Reset());
    // A newly created command list is already open for recording, so only a reused one needs
    // Reset.
    if (!copy_list_) {
        throw_if_failed(device_->CreateCommandList(0, D3D12_COMMAND_LIST_TYPE_COPY, copy_allocator_.get(), nullptr,
                                                   IID_ID3D12GraphicsCommandList, copy_list_.put_void()));
    } else {
        throw_if_failed(copy_list_->Reset(copy_allocator_.get(), nullptr));
    }
    copy_list_open_ = true;
    return copy_list_.get();
}

void VolumeSlicing::upload(ID3D12Device* device, ComPtr<ID3D12Resource>& texture, ComPtr<ID3D12Resource>& upload_buffer,
                           std::array<int32_t, 3>& cached_size, D3D12_RESOURCE_DIMENSION dimension, DXGI_FORMAT format,
                           std::array<int32_t, 3> size, uint32_t row_pitch_elements, uint32_t element_size,
                           const void* data) {
    // Comes before any write below: opening the list waits for the previous copies, and without
    // that wait the memcpy could overwrite an upload buffer the GPU is still reading.
    ID3D12GraphicsCommandList* list = copy_list();
    // The source pitch may exceed the width. With 100 floats per row padded to 128, a row takes
    // 512 bytes, and 100 rows by 50 slices take 2,560,000 bytes. The footprint below keeps width
    // 100 with pitch 512, so the padding never reaches the texture.
    const size_t row_bytes = size_t(row_pitch_elements) * element_size;
    const size_t bytes = size_t(size[1]) * size[2] * row_bytes;
    // Size alone can't tell a 1-D table from a 2-D one of height 1: both are {n, 1, 1}. The
    // dimension check forces a new texture when the transfer table changes kind.
    const bool same = texture && upload_buffer && cached_size == size &&
                      texture->GetDesc().Dimension == dimension;
    if (!same) {
        retire(texture);
        retire(upload_buffer);
        D3D12_HEAP_PROPERTIES heap{};
        heap.Type = D3D12_HEAP_TYPE_DEFAULT;
        D3D12_RESOURCE_DESC desc{};
        desc.Dimension = dimension;
        desc.Width = UINT64(size[0]);
        desc.Height = UINT(size[1]);
        desc.DepthOrArraySize = UINT16(size[2]);
        desc.MipLevels = 1;
        desc.Format = format;
        desc.SampleDesc.Count = 1;
        desc.Layout = D3D12_TEXTURE_LAYOUT_UNKNOWN;
        // Created in the COMMON state, the texture is promoted implicitly when the copy queue
        // writes it and decays back afterwards, which is why no barrier is recorded here.
        throw_if_failed(device->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &desc, D3D12_RESOURCE_STATE_COMMON,
                                                        nullptr, IID_ID3D12Resource, texture.put_void()));
        upload_buffer = d3d::create_upload_buffer(device, data, bytes);
        cached_size = size;
    } else {
        void* mapped = nullptr;
        // The empty read range tells the driver that the CPU only writes through this mapping.
        const D3D12_RANGE none{0, 0};
        throw_if_failed(upload_buffer->Map(0, &none, &mapped));
        std::memcpy(mapped, data, bytes);
        upload_buffer->Unmap(0, nullptr);
    }
    D3D12_TEXTURE_COPY_LOCATION dst{}, src{};
    dst.pResource = texture.get();
    dst.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
    dst.SubresourceIndex = 0;
    src.pResource = upload_buffer.get();
    src.Type = D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT;
    src.PlacedFootprint.Offset = 0;
    src.PlacedFootprint.Footprint = {format, UINT(size[0]), UINT(size[1]), UINT(size[2]), UINT(row_bytes)};
    list->CopyTextureRegion(&dst, 0, 0, 0, &src, nullptr);
    stats_.bytes_copied += bytes;
}

void VolumeSlicing::upload_field_cpu(const FieldT<float>& field) {
    const std::array<int32_t, 3> size{field.nx(), field.ny(), field.nz()};
    // `upload` would replace a mismatched texture by itself, but it knows nothing of the CUDA
    // import, which has to go first. A shared texture is dropped even when its size matches.
    if (!volume_texture_ || !volume_upload_ || volume_size_ != size || volume_shared_) release_volume_texture();
    upload(device_.get(), volume_texture_, volume_upload_, volume_size_, D3D12_RESOURCE_DIMENSION_TEXTURE3D,
           DXGI_FORMAT_R32_FLOAT, {field.nx(), field.ny(), field.nz()}, uint32_t(field.pitch()), 4, field.data());
}

void VolumeSlicing::upload_table_1d(const DiscreteFunction1D<Vec4f>& table) {
    const int32_t n = static_cast<int32_t>(table.values.size());
    // One texel is four floats, 16 bytes, so 256 entries make a single row of 4096 bytes.
    upload(device_.get(), transfer_texture_, transfer_upload_, transfer_size_, D3D12_RESOURCE_DIMENSION_TEXTURE1D,
           DXGI_FORMAT_R32G32B32A32_FLOAT, {n, 1, 1}, uint32_t(n), 16, table.values.data());
}

void VolumeSlicing::upload_table_2d(const PreintegrationTable& table) {
    // Rows are read as tightly packed, so `values` must hold width * height entries.
    upload(device_.get(), transfer_texture_, transfer_upload_, transfer_size_, D3D12_RESOURCE_DIMENSION_TEXTURE2D,
           DXGI_FORMAT_R32G32B32A32_FLOAT, {table.width, table.height, 1}, uint32_t(table.width), 16,
           table.values.data());
}

void VolumeSlicing::update_volume_texture(ID3D12CommandQueue* queue, const ContainerRenderInfo& info) {
    if (!device_) throw std::runtime_error("VolumeSlicing::update_volume_texture: no valid device");
    const uint64_t transfer = transfer_key(info);
    const bool volume_changed = info.content_key != volume_key_;
    const bool transfer_changed = !transfer_texture_ || transfer != transfer_key_;
    if (volume_changed || transfer_changed) {
        upload_textures(queue, info, volume_changed, transfer_changed, transfer);
    }
    // Runs even when both keys match: the frame may use another slot, whose heap still holds older
    // views or none.
    write_views();
}

void VolumeSlicing::write_views() {
    // One heap per frame slot: rewriting the views of a heap that an
    // earlier frame still reads would show it the new textures before
    // their copies ran.
    ComPtr<ID3D12DescriptorHeap>& heap = descriptor_heaps_[frame_.slot % kFrameSlots];
    if (!heap) {
        D3D12_DESCRIPTOR_HEAP_DESC hd{};
        hd.Type = D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV;
        // Descriptor 0 is the volume and descriptor 1 the transfer table.
        hd.NumDescriptors = 2;
        hd.Flags = D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE;
        throw_if_failed(device_->CreateDescriptorHeap(&hd, IID_ID3D12DescriptorHeap, heap.put_void()));
    }
    const D3D12_CPU_DESCRIPTOR_HANDLE h = heap->GetCPUDescriptorHandleForHeapStart();
    D3D12_SHADER_RESOURCE_VIEW_DESC v{};
    v.Format = DXGI_FORMAT_R32_FLOAT;
    v.ViewDimension = D3D12_SRV_DIMENSION_TEXTURE3D;
    v.Shader4ComponentMapping = D3D12_DEFAULT_SHADER_4_COMPONENT_MAPPING;
    v.Texture3D.MostDetailedMip = 0;
    v.Texture3D.MipLevels = 1;
    v.Texture3D.ResourceMinLODClamp = 0;
    device_->CreateShaderResourceView(volume_texture_.get(), &v, h);
    D3D12_SHADER_RESOURCE_VIEW_DESC t{};
    t.Format = DXGI_FORMAT_R32G32B32A32_FLOAT;
    t.Shader4ComponentMapping = D3D12_DEFAULT_SHADER_4_COMPONENT_MAPPING;
    // The view's dimension has to match the resource, so it is read from the texture itself rather
    // than from the container's settings.
    if (transfer_texture_ && transfer_texture_->GetDesc().Dimension == D3D12_RESOURCE_DIMENSION_TEXTURE2D) {
        t.ViewDimension = D3D12_SRV_DIMENSION_TEXTURE2D;
        t.Texture2D.MipLevels = 1;
    } else {
        t.ViewDimension = D3D12_SRV_DIMENSION_TEXTURE1D;
        t.Texture1D.MipLevels = 1;
    }
    D3D12_CPU_DESCRIPTOR_HANDLE h1 = h;
    // The distance between descriptors depends on the device and has to be queried.
    h1.ptr += device_->GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV);
    device_->CreateShaderResourceView(transfer_texture_.get(), &t, h1);
    descriptor_heap_ = heap;
}

void VolumeSlicing::upload_textures(ID3D12CommandQueue* queue, const ContainerRenderInfo& info, bool volume_changed,
                                    bool transfer_changed, uint64_t transfer) {
    // The textures are rewritten on the copy queue: frames submitted before
    // this one may still sample them, so the copies wait for those frames.
    if (volume_changed) {
        // Cleared until the upload succeeds: if it throws, a later call with a non-zero content
        // key sees a change and tries again.
        volume_key_ = 0;
        MField field = info.display_field;
        if (field.memory_type() == FieldMemoryType::CUDA && field.gpu()) {
            // CUDA writes the texture directly and needs no staging buffer. The missing buffer
            // also makes a later CPU upload rebuild the texture.
            retire(volume_upload_);
            upload_field_cuda(*field.gpu());
        } else {
            upload_field_cpu(field.cpu());
        }
        volume_key_ = info.content_key;
        ++stats_.volume_uploads;
    }
    if (transfer_changed) {
        // A curve selects the 2-D preintegrated table; otherwise a 1-D table is built from the
        // colours.
        if (info.transfer_spline) {
            info.build_preintegration_table(preintegration_table_);
            upload_table_2d(preintegration_table_);
        } else {
            const DiscreteFunction1D<Vec4f> t =
                make_volume_transfer_function(info.colour_table, info.slice_spacing(), info.density_scale);
            if (t.values.empty()) throw std::runtime_error("VolumeSlicing: empty colour table");
            upload_table_1d(t);
        }
        transfer_key_ = transfer;
        ++stats_.transfer_uploads;
    }
    // Nothing was recorded if only the CUDA path ran, so there is nothing to submit or wait for.
    if (!copy_list_open_) return;
    copy_list_open_ = false;
    throw_if_failed(copy_list_->Close());
    if (!copy_fence_)
        throw_if_failed(device_->CreateFence(0, D3D12_FENCE_FLAG_NONE, IID_ID3D12Fence, copy_fence_.put_void()));
    // Waits on the GPU for the frame before this one. While recording frame 7 the copies wait for
    // 6; waiting for 7 would deadlock, because the host queue in turn waits for these copies.
    // Frame 1 has no predecessor.
    if (frame_.fence && frame_.value > 1) throw_if_failed(copy_queue_->Wait(frame_.fence.get(), frame_.value - 1));
    ID3D12CommandList* lists[] = {copy_list_.get()};
    copy_queue_->ExecuteCommandLists(1, lists);
    ++copy_counter_;
    throw_if_failed(copy_queue_->Signal(copy_fence_.get(), copy_counter_));
    ++stats_.copy_submissions;
    // Makes the host queue wait without blocking the CPU. It only holds back work submitted
    // afterwards, so the draw's command list must be executed after this call.
    throw_if_failed(queue->Wait(copy_fence_.get(), copy_counter_));
}

}  // namespace nbx
