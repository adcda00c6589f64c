#pragma once
// Node graphs (XPresso): operators with input and output ports by id, wires
// from an output port to input ports, and a small runner.
//
// A graph lives in an XPresso tag (Texpresso) and runs when its document is
// evaluated with expressions, after the animation: one calculation pass per
// evaluation. A pass calls every operator's InitCalculation, then:
//   - for every particle pass node (ID_GV_PARTICLE_PASS) and every live
//     particle of the document's particle system, in id order, the pass
//     node offers that particle on its output port and every operator wired
//     to it directly is calculated (Calculate with no port);
//   - every output port wired to a result node (ID_GV_RESULT) is calculated
//     and its value recorded there;
// and ends with every operator's FreeCalculation. An input port's value is
// calculated on request (AllocCalculationHandler, GvValue::Calculate): from
// the output port wired to it (the source operator is calculated for that
// port), else from the node's own parameter of the port's id.
//
// Ports come from the operator's description resource (parameters marked
// "port": "in" or "out"). An operator answering false ends nothing; an
// error code set on the run (GvRun::SetError) is kept for the pass.
//
// Built-in operators: constant (ID_GV_CONSTANT: output port 1 gives its
// parameter 1), particle pass, result (input port 1; the value of the last
// pass in its parameter 1), object (ID_GV_OBJECT: parameter 1 links an
// object; each input port stands for the parameter of the port's id, added
// with AddPort, and at the end of every pass the value wired to it is set
// as that parameter of the linked object). Sinks (results and objects) are
// calculated in node order.
//
// A copy of a graph's tag (a copied document: a simulation's, a render's)
// carries the graph: nodes with their parameters and plug-in parts, ports
// and wires, links re-targeted into the copy. It runs wherever its document
// is evaluated, on that document's thread.

#include <memory>
#include <string>
#include <vector>

#include "nbxsdk/nodes.h"

class GvNode;
class GvNodeMaster;

constexpr Int32 Texpresso = 1001149;
constexpr Int32 ID_GV_CONSTANT = 400001120;
constexpr Int32 ID_GV_PARTICLE_PASS = 400001121;
constexpr Int32 ID_GV_RESULT = 400001122;
constexpr Int32 ID_GV_OBJECT = 400001123;
constexpr Int32 GV_PORT_INPUT = 1;
constexpr Int32 GV_PORT_OUTPUT = 2;
constexpr Int32 GV_CALC_ERR_NO_MEMORY = 12;   // what a node reports for missing data
constexpr Int32 ID_OPERATORCLASS_TP = 1001111;

// A particle of the host's particle system as a port carries it
// (ID_TP_PARTICLE_DATATYPE).
class TP_MasterSystem;
struct GvParticleData {
    TP_MasterSystem* ps = nullptr;
    Int32 index = -1;
};

class GvRun {
public:
    void SetError(Int32 code) { error_ = code; }
    Int32 GetError() const { return error_; }

private:
    Int32 error_ = 0;
};

// One calculation pass: the document, its time and the time step.
struct GvCalc {
    BaseDocument* document = nullptr;
    BaseTime time;
    Float delta = 0.0;   // seconds per frame
};

class GvPort {
public:
    Int32 GetMainID() const { return id_; }
    Int32 GetIO() const { return io_; }
    // DA_* for plain values, ID_TP_PARTICLE_DATATYPE for particles.
    Int32 GetValueType() const { return type_; }
    GvNode* GetNode() const { return node_; }
    // Wired: the output port it takes its value from (inputs), or any
    // input taking from it (outputs).
    Bool IsConnected() const;

    // The port's current value; false when it has none of that type.
    Bool GetBool(Bool* b, GvRun* run) const;
    Bool GetFloat(Float* f, GvRun* run) const;
    Bool GetVector(Vector* v, GvRun* run) const;
    Bool GetObject(BaseList2D** op, GvRun* run) const;
    // Any value with its data type; particles as GvParticleData.
    Bool GetDataInstance(const void*& data, Int32& type, GvRun* run) const;

    Bool SetBool(Bool b, GvRun* run);
    Bool SetFloat(Float f, GvRun* run);
    Bool SetVector(const Vector& v, GvRun* run);
    Bool SetParticle(const GvParticleData& p, GvRun* run);

    // Layer access.
    const GeData& Value() const { return value_; }
    void SetValue(const GeData& v) { value_ = v; }
    GvPort* Source() const { return source_; }

private:
    friend class GvNode;
    friend class GvNodeMaster;
    friend class GvValue;
    GvNode* node_ = nullptr;
    Int32 id_ = 0;
    Int32 io_ = GV_PORT_INPUT;
    Int32 type_ = 0;
    GeData value_;
    GvParticleData particle_;
    GvPort* source_ = nullptr;
    std::vector<GvPort*> targets_;
};

// A calculation handler of one input port.
class GvValue {
public:
    Int32 GetMainID() const { return port_->GetMainID(); }
    // Takes the value from the wired output (calculating its operator) or
    // from the node's parameter; false when neither gives one.
    Bool Calculate(GvNode* bn, Int32 io, GvRun* run, GvCalc* calc, Int32 index = 0);
    GvPort* GetPort(Int32 index = 0) const { return index == 0 ? port_ : nullptr; }

private:
    friend class GvNode;
    explicit GvValue(GvPort* port) : port_(port) {}
    GvPort* port_;
};

class GvOperatorData : public NodeData {
public:
    virtual Bool InitCalculation(GvNode* bn, GvCalc* calc, GvRun* run);
    virtual void FreeCalculation(GvNode* bn, GvCalc* calc);
    // `port` is the output port wanted, or null for an operator without
    // outputs (particle operators).
    virtual Bool Calculate(GvNode* bn, GvPort* port, GvRun* run, GvCalc* calc);
    virtual const String GetText(GvNode* bn);
    // The node's title in the editor.
    virtual const String GetTitle(GvNode* bn);
};

class GvNode : public BaseList2D {
public:
    ~GvNode() override;
    GvOperatorData* GetOperatorData() const { return GetNodeData<GvOperatorData>(); }
    Int32 GetOperatorID() const { return GetType(); }
    GvNodeMaster* GetNodeMaster() const { return master_; }

    Int32 GetInPortCount() const { return static_cast<Int32>(in_.size()); }
    Int32 GetOutPortCount() const { return static_cast<Int32>(out_.size()); }
    GvPort* GetInPort(Int32 i) const;
    GvPort* GetOutPort(Int32 i) const;
    GvPort* GetInPortFirstMainID(Int32 id) const;
    GvPort* GetOutPortFirstMainID(Int32 id) const;
    GvPort* AddPort(Int32 io, Int32 id, Int32 type);

    // A handler for the input port `id`, or null when the node has none;
    // free it with FreeCalculationHandler.
    GvValue* AllocCalculationHandler(Int32 id, GvCalc* calc, GvRun* run, Int32 singleport = 0);
    void FreeCalculationHandler(GvValue*& v);

private:
    friend struct nbx::host::NodeAccess;
    friend class GvNodeMaster;
    explicit GvNode(Int32 type) : BaseList2D(type) {}
    GvNodeMaster* master_ = nullptr;
    std::vector<std::unique_ptr<GvPort>> in_, out_;
};

class GvNodeMaster {
public:
    GvNodeMaster() = default;
    ~GvNodeMaster();
    GvNodeMaster(const GvNodeMaster&) = delete;
    GvNodeMaster& operator=(const GvNodeMaster&) = delete;

    // A node of an operator type (a registered operator or a built-in one)
    // with its ports; null for an unknown type.
    GvNode* CreateNode(Int32 type, const String& name);
    // Wires an output port to an input port of another node of this graph.
    Bool Connect(GvPort* output, GvPort* input);
    const std::vector<std::unique_ptr<GvNode>>& Nodes() const { return nodes_; }
    GvNode* FindNode(const String& name) const;

    // One calculation pass at the document's time; false when an operator
    // failed to initialise.
    Bool Execute(BaseDocument* doc, GvRun* run);

    // Copies every node (parameters, ports, plug-in part through its CopyTo)
    // and every wire into `dest`, which must be empty; false when a node
    // cannot be made or its plug-in refuses the copy (dest then holds part
    // of the graph).
    Bool CopyTo(GvNodeMaster* dest, Int32 flags, AliasTrans* trn) const;

private:
    std::vector<std::unique_ptr<GvNode>> nodes_;
};

// The tag that holds a graph; its copies carry a copy of the graph.
class XPressoTag : public BaseTag {
public:
    GvNodeMaster* GetNodeMaster() { return &master_; }

private:
    friend struct nbx::host::NodeAccess;
    XPressoTag() : BaseTag(Texpresso) {}
    GvNodeMaster master_;
};
