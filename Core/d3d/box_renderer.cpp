/*
 * Draws a box as twelve coloured lines by stretching one shared cube over it with a matrix. Each
 * draw takes the device from its command list and lets the set-up step create whatever is still
 * missing, so no separate set-up call is needed. Root signature, buffers and pipeline stay cached
 * between draws, and a change of device drops them all.
 */
#include "Core/d3d/box_renderer.h"

#include <stdexcept>

#include "Core/d3d/com_exception.h"
#include "Core/util/system/log.h"

namespace d3d {

// Bit 0 of a corner's index selects x, bit 1 y and bit 2 z: corner 5 (binary 101) is (1, -1, 1).
// The edge list relies on this order.
const std::array<float, 24> kCubeVertices = {-1, -1, -1, 1, -1, -1, -1, 1, -1, 1, 1, -1,
                                             -1, -1, 1,  1, -1, 1,  -1, 1, 1,  1, 1, 1};
// Pairs of corners, one per edge: four at z = -1, four at z = 1, then the four joining them.
const std::array<uint16_t, 24> kCubeIndices = {0, 1, 1, 3, 3, 2, 2, 0, 4, 5, 5, 7,
                                               7, 6, 6, 4, 0, 4, 1, 5, 2, 6, 3, 7};

namespace {
// Thrown by initialize and recognised by its text in draw, so both must use this constant.
const char* const kMismatch = "BoxRenderer: device mismatch";
}

// Column-major scale and shift taking the cube's -1..1 to the box. With x from 2 to 6 the scale is
// 2 and the centre 4, so -1 lands on 2 and 1 on 6. A box inverted on any axis collapses to the
// origin.
std::array<float, 16> box_corner_transform(const nbx::Box3d& box) {
    double e[3] = {0, 0, 0}, c[3] = {0, 0, 0};
    if (box.min[0] <= box.max[0] && box.min[1] <= box.max[1] && box.min[2] <= box.max[2]) {
        for (int a = 0; a < 3; ++a) {
            e[a] = box.max[a] - box.min[a];
            c[a] = (box.min[a] + box.max[a]) / 2;
        }
    }
    return {float(e[0] / 2), 0, 0, 0, 0, float(e[1] / 2), 0, 0, 0, 0, float(e[2] / 2), 0,
            float(c[0]), float(c[1]), float(c[2]), 1};
}

BoxRenderer::~BoxRenderer() { release_all(); }

void BoxRenderer::release_all() {
    pipeline_.reset();
    root_signature_.reset();
    index_buffer_.reset();
    vertex_buffer_.reset();
    vertex_view_ = {};
    index_view_ = {};
}

// Each part is made only if absent, so a call after a failure resumes with the parts that already
// exist.
void BoxRenderer::initialize(ID3D12Device* device, const RenderTargetStateI& state) {
    if (!device) throw std::runtime_error("BoxRenderer::initialize: null device");
    // The root signature is the first part made, so its device stands for that of all the cached
    // parts.
    if (root_signature_) {
        if (device_of(root_signature_.get()).get() != device) throw std::runtime_error(kMismatch);
    } else {
        D3D12_ROOT_PARAMETER param{};
        param.ParameterType = D3D12_ROOT_PARAMETER_TYPE_32BIT_CONSTANTS;
        param.Constants.ShaderRegister = 0;
        param.Constants.RegisterSpace = 0;
        // Sixteen floats of matrix and four of colour; draw must upload the same number.
        param.Constants.Num32BitValues = 20;
        param.ShaderVisibility = D3D12_SHADER_VISIBILITY_ALL;
        D3D12_ROOT_SIGNATURE_DESC rs{};
        rs.NumParameters = 1;
        rs.pParameters = &param;
        rs.Flags = D3D12_ROOT_SIGNATURE_FLAG_ALLOW_INPUT_ASSEMBLER_INPUT_LAYOUT;
        root_signature_ = create_root_signature(device, rs);
    }
    if (!vertex_buffer_) {
        vertex_buffer_ = create_upload_buffer(device, kCubeVertices.data(), sizeof kCubeVertices);
        if (!vertex_buffer_) throw std::runtime_error("BoxRenderer::initialize: failed to create vertex buffer");
        vertex_view_ = {vertex_buffer_->GetGPUVirtualAddress(), sizeof kCubeVertices, 12};
    }
    if (!index_buffer_) {
        index_buffer_ = create_upload_buffer(device, kCubeIndices.data(), sizeof kCubeIndices);
        if (!index_buffer_) throw std::runtime_error("BoxRenderer::initialize: failed to create index buffer");
        index_view_ = {index_buffer_->GetGPUVirtualAddress(), sizeof kCubeIndices, DXGI_FORMAT_R16_UINT};
    }
    // The kept description tells whether the pipeline still suits the render target; only an
    // incompatible state, or no pipeline yet, leads to compiling the shaders again.
    if (pipeline_ && state.is_compatible(pipeline_desc_)) return;
    ComPtr<ID3DBlob> vs = compile_shader("UniformColor.hlsl", "vertex", "vs_5_0");
    ComPtr<ID3DBlob> ps = compile_shader("UniformColor.hlsl", "pixel", "ps_5_0");
    fill_pipeline_defaults(pipeline_desc_);
    pipeline_desc_.pRootSignature = root_signature_.get();
    pipeline_desc_.VS = {vs->GetBufferPointer(), vs->GetBufferSize()};
    pipeline_desc_.PS = {ps->GetBufferPointer(), ps->GetBufferSize()};
    pipeline_desc_.PrimitiveTopologyType = D3D12_PRIMITIVE_TOPOLOGY_TYPE_LINE;
    state.apply_to_pipeline(pipeline_desc_);
    ComPtr<ID3D12PipelineState> pipeline;
    throw_if_failed(device->CreateGraphicsPipelineState(&pipeline_desc_, IID_ID3D12PipelineState, pipeline.put_void()));
    pipeline_ = pipeline;
    // The code is kept only until the pipeline exists.
    pipeline_desc_.VS = {};
    pipeline_desc_.PS = {};
    ++pipeline_builds_;
}

void BoxRenderer::draw(ID3D12GraphicsCommandList* list, const RenderTargetStateI& state,
                       const std::array<float, 16>& matrix, const nbx::Box3d& box,
                       const std::array<float, 3>& colour) {
    // A box flat on an axis (min equal to max) passes and is drawn with zero thickness there.
    if (!list || box.min[0] > box.max[0] || box.min[1] > box.max[1] || box.min[2] > box.max[2]) return;
    try {
        ComPtr<ID3D12Device> device = device_of(list);
        initialize(device.get(), state);
        list->SetPipelineState(pipeline_.get());
        state.set_render_targets(list);
        state.set_scissor(list);
        state.set_viewport(list);
        // matrix * corner transform, in float.
        const std::array<float, 16> b = box_corner_transform(box);
        float constants[20];
        for (int c = 0; c < 4; ++c)
            for (int r = 0; r < 4; ++r) {
                double sum = 0;
                // Both matrices are column-major, so the box transform acts on a corner first and
                // the caller's matrix second.
                for (int k = 0; k < 4; ++k) sum += double(matrix[4 * k + r]) * double(b[4 * c + k]);
                constants[4 * c + r] = float(sum);
            }
        constants[16] = colour[0];
        constants[17] = colour[1];
        constants[18] = colour[2];
        constants[19] = 1.0f;
        // The root signature must be set before the constants, which are written to its parameter
        // 0.
        list->SetGraphicsRootSignature(root_signature_.get());
        list->SetGraphicsRoot32BitConstants(0, 20, constants, 0);
        list->IASetPrimitiveTopology(D3D_PRIMITIVE_TOPOLOGY_LINELIST);
        list->IASetVertexBuffers(0, 1, &vertex_view_);
        list->IASetIndexBuffer(&index_view_);
        list->DrawIndexedInstanced(24, 1, 0, 0, 0);
        last_index_count_ = 24;
    } catch (const std::exception& e) {
        nbx::log_message(std::string("BoxRenderer: ") + e.what(), 3);
        // Only a changed device empties the cache: this draw is lost, and the next one rebuilds
        // everything on its own list's device.
        if (std::string(e.what()) == kMismatch) release_all();
    }
}

}  // namespace d3d
