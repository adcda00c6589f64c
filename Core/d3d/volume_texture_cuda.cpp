// The volume texture's CUDA path: voxels that live on an NVIDIA GPU are
// copied by CUDA straight into the texture's memory, which the texture
// shares with CUDA, so they never cross the bus. Needs Direct3D shared
// handles; where the device has none (vkd3d), CreateSharedHandle fails and
// the draw reports it.

#include "Core/d3d/com_exception.h"
#include "Core/d3d/volume_slicing.h"
#include "Core/util/common/exception.h"

namespace nbx {

using d3d::throw_if_failed;

namespace {

constexpr const char* kSource = "Core\\d3d\\VolumeSlicing";
constexpr DWORD kGenericAll = 0x10000000;

void check_cuda(cudaError_t e, int line) {
    if (e != cudaSuccess) throw CUDAException(int(e), kSource, line);
}

}  // namespace

void VolumeSlicing::release_volume_texture() {
    // The import maps the texture's memory: it goes first, whenever the
    // texture goes, so no later copy can land in a freed texture.
    if (cuda_mipmap_) cudaFreeMipmappedArray(cuda_mipmap_);
    cuda_mipmap_ = nullptr;
    if (cuda_memory_) cudaDestroyExternalMemory(cuda_memory_);
    cuda_memory_ = nullptr;
    retire(volume_texture_);
    retire(volume_upload_);
    volume_size_ = {};
    volume_shared_ = false;
}

void VolumeSlicing::upload_field_cuda(CUDAField& field) {
    const Int3 d = field.dims();
    const std::array<int32_t, 3> size{d.x, d.y, d.z};
    if (!volume_texture_ || volume_size_ != size || !volume_shared_) {
        release_volume_texture();
        D3D12_HEAP_PROPERTIES heap{};
        heap.Type = D3D12_HEAP_TYPE_DEFAULT;
        D3D12_RESOURCE_DESC desc{};
        desc.Dimension = D3D12_RESOURCE_DIMENSION_TEXTURE3D;
        desc.Width = UINT64(d.x);
        desc.Height = UINT(d.y);
        desc.DepthOrArraySize = UINT16(d.z);
        desc.MipLevels = 1;
        desc.Format = DXGI_FORMAT_R32_FLOAT;
        desc.SampleDesc.Count = 1;
        desc.Layout = D3D12_TEXTURE_LAYOUT_UNKNOWN;
        throw_if_failed(device_->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_SHARED, &desc,
                                                         D3D12_RESOURCE_STATE_COMMON, nullptr, IID_ID3D12Resource,
                                                         volume_texture_.put_void()));
        volume_size_ = size;
        volume_shared_ = true;
    }
    if (!cuda_memory_) {
        HANDLE handle = nullptr;
        throw_if_failed(device_->CreateSharedHandle(volume_texture_.get(), nullptr, kGenericAll, nullptr, &handle));
        const D3D12_RESOURCE_DESC desc = volume_texture_->GetDesc();
        const D3D12_RESOURCE_ALLOCATION_INFO allocation = device_->GetResourceAllocationInfo(0, 1, &desc);
        cudaExternalMemoryHandleDesc hd{};
        hd.type = cudaExternalMemoryHandleTypeD3D12Resource;
        hd.handle.win32.handle = handle;
        hd.size = allocation.SizeInBytes;  // never more than the resource holds
        hd.flags = cudaExternalMemoryDedicated;
        check_cuda(cudaImportExternalMemory(&cuda_memory_, &hd), 243);
        // The voxels land in the layout the texture is sampled in: a mapped
        // array of the texture's format and size, one level.
        cudaExternalMemoryMipmappedArrayDesc md{};
        md.offset = 0;
        md.formatDesc = cudaCreateChannelDesc(32, 0, 0, 0, cudaChannelFormatKindFloat);
        md.extent = make_cudaExtent(size_t(d.x), size_t(d.y), size_t(d.z));
        md.flags = 0;
        md.numLevels = 1;
        check_cuda(cudaExternalMemoryGetMappedMipmappedArray(&cuda_mipmap_, cuda_memory_, &md), 290);
    }
    cudaArray_t level = nullptr;
    check_cuda(cudaGetMipmappedArrayLevel(&level, cuda_mipmap_, 0), 290);
    cudaMemcpy3DParms p{};
    p.srcPtr = field.pitched_ptr();
    p.dstArray = level;
    p.extent = make_cudaExtent(size_t(d.x), size_t(d.y), size_t(d.z));
    p.kind = cudaMemcpyDeviceToDevice;
    check_cuda(cudaMemcpy3D(&p), 299);
    // The host queue's draw is not ordered after CUDA's copy by any fence:
    // the copy has finished before the draw is recorded.
    check_cuda(cudaDeviceSynchronize(), 299);
    stats_.bytes_copied += uint64_t(d.x) * d.y * d.z * 4;
}

}  // namespace nbx
