// The node-graph runner: ports, handlers, built-in operators and passes.

#include <algorithm>

#include "../internal.h"

namespace {

using nbx::host::call_plugin;
using nbx::host::NodeAccess;
using nbx::host::plugin_call;

bool is_builtin(Int32 type) {
    return type == ID_GV_CONSTANT || type == ID_GV_PARTICLE_PASS || type == ID_GV_RESULT || type == ID_GV_OBJECT;
}

}  // namespace

// ---- ports ----------------------------------------------------------------------------------

Bool GvPort::IsConnected() const { return io_ == GV_PORT_INPUT ? source_ != nullptr : !targets_.empty(); }

Bool GvPort::GetBool(Bool* b, GvRun*) const {
    if (!b || (value_.GetType() != DA_BOOL && value_.GetType() != DA_LONG)) return false;
    *b = value_.GetInt32() != 0;
    return true;
}

Bool GvPort::GetFloat(Float* f, GvRun*) const {
    if (!f || (value_.GetType() != DA_REAL && value_.GetType() != DA_LONG)) return false;
    *f = value_.GetFloat();
    return true;
}

Bool GvPort::GetVector(Vector* v, GvRun*) const {
    if (!v || value_.GetType() != DA_VECTOR) return false;
    *v = value_.GetVector();
    return true;
}

Bool GvPort::GetObject(BaseList2D** op, GvRun*) const {
    if (!op || value_.GetType() != DA_ALIASLINK) return false;
    *op = value_.GetLink(nullptr);
    return true;
}

Bool GvPort::GetDataInstance(const void*& data, Int32& type, GvRun*) const {
    if (type_ == ID_TP_PARTICLE_DATATYPE) {
        if (!particle_.ps) return false;
        data = &particle_;
        type = ID_TP_PARTICLE_DATATYPE;
        return true;
    }
    if (value_.GetType() == DA_NIL) return false;
    data = &value_;
    type = value_.GetType();
    return true;
}

Bool GvPort::SetBool(Bool b, GvRun*) {
    value_.SetBool(b);
    return true;
}
Bool GvPort::SetFloat(Float f, GvRun*) {
    value_.SetFloat(f);
    return true;
}
Bool GvPort::SetVector(const Vector& v, GvRun*) {
    value_.SetVector(v);
    return true;
}
Bool GvPort::SetParticle(const GvParticleData& p, GvRun*) {
    particle_ = p;
    return true;
}

// ---- handlers ---------------------------------------------------------------------------------

namespace {

// Calculates the operator of an output port for that port.
Bool calculate_output(GvPort* out, GvRun* run, GvCalc* calc) {
    GvNode* src = out->GetNode();
    if (src->GetOperatorID() == ID_GV_CONSTANT) {
        const GeData* v = src->GetDataInstance()->GetDataPointer(1);
        out->SetValue(v ? *v : GeData());
        return true;
    }
    if (src->GetOperatorID() == ID_GV_PARTICLE_PASS) return true;   // set by the pass
    GvOperatorData* d = src->GetOperatorData();
    if (!d) return false;
    return call_plugin(plugin_call(d, "GvOperatorData::Calculate", src->GetOperatorID()),
                       [&] { return d->Calculate(src, out, run, calc); });
}

}  // namespace

Bool GvValue::Calculate(GvNode* bn, Int32, GvRun* run, GvCalc* calc, Int32) {
    GvPort* in = port_;
    if (GvPort* src = in->Source()) {
        if (!calculate_output(src, run, calc)) return false;
        in->value_ = src->value_;
        in->particle_ = src->particle_;
        return true;
    }
    const GeData* own = bn ? bn->GetDataInstance()->GetDataPointer(in->GetMainID()) : nullptr;
    if (!own) return false;
    in->value_ = *own;
    return true;
}

// ---- operators --------------------------------------------------------------------------------

Bool GvOperatorData::InitCalculation(GvNode*, GvCalc*, GvRun*) { return true; }
void GvOperatorData::FreeCalculation(GvNode*, GvCalc*) {}
Bool GvOperatorData::Calculate(GvNode*, GvPort*, GvRun*, GvCalc*) { return false; }
const String GvOperatorData::GetText(GvNode*) { return String(); }
const String GvOperatorData::GetTitle(GvNode*) { return String(); }

// ---- nodes ------------------------------------------------------------------------------------

GvNode::~GvNode() = default;

GvPort* GvNode::GetInPort(Int32 i) const {
    return i >= 0 && i < GetInPortCount() ? in_[static_cast<size_t>(i)].get() : nullptr;
}
GvPort* GvNode::GetOutPort(Int32 i) const {
    return i >= 0 && i < GetOutPortCount() ? out_[static_cast<size_t>(i)].get() : nullptr;
}
GvPort* GvNode::GetInPortFirstMainID(Int32 id) const {
    for (const auto& p : in_)
        if (p->GetMainID() == id) return p.get();
    return nullptr;
}
GvPort* GvNode::GetOutPortFirstMainID(Int32 id) const {
    for (const auto& p : out_)
        if (p->GetMainID() == id) return p.get();
    return nullptr;
}

GvPort* GvNode::AddPort(Int32 io, Int32 id, Int32 type) {
    auto p = std::make_unique<GvPort>();
    p->node_ = this;
    p->id_ = id;
    p->io_ = io;
    p->type_ = type;
    auto& list = io == GV_PORT_INPUT ? in_ : out_;
    list.push_back(std::move(p));
    return list.back().get();
}

GvValue* GvNode::AllocCalculationHandler(Int32 id, GvCalc*, GvRun*, Int32) {
    GvPort* p = GetInPortFirstMainID(id);
    return p ? new GvValue(p) : nullptr;
}

void GvNode::FreeCalculationHandler(GvValue*& v) {
    delete v;
    v = nullptr;
}

// ---- the graph --------------------------------------------------------------------------------

GvNodeMaster::~GvNodeMaster() {
    for (auto& n : nodes_) NodeAccess::release_node_data(n.get());
}

GvNode* GvNodeMaster::CreateNode(Int32 type, const String& name) {
    std::unique_ptr<GvNode> n;
    if (is_builtin(type)) {
        n.reset(new GvNode(type));
        if (type == ID_GV_CONSTANT) n->AddPort(GV_PORT_OUTPUT, 1, DA_NIL);
        if (type == ID_GV_PARTICLE_PASS) n->AddPort(GV_PORT_OUTPUT, 1, ID_TP_PARTICLE_DATATYPE);
        if (type == ID_GV_RESULT) n->AddPort(GV_PORT_INPUT, 1, DA_NIL);
    } else {
        const nbx::host::NodeType* reg = nbx::host::NodeRegistry::find(type);
        if (!reg || reg->kind != nbx::host::NodeKind::Operator) return nullptr;
        n.reset(new GvNode(type));
        n->master_ = this;
        nbx::host::DescriptionResource res;
        if (!reg->description.empty() && nbx::host::find_description_resource(reg->description, &res))
            for (const auto& p : res.params) {
                if (p.port == "in") n->AddPort(GV_PORT_INPUT, p.id, nbx::host::description_dtype(p.type));
                if (p.port == "out") n->AddPort(GV_PORT_OUTPUT, p.id, nbx::host::description_dtype(p.type));
            }
        if (!NodeAccess::attach_node_data(n.get(), reg)) {
            NodeAccess::release_node_data(n.get());
            return nullptr;
        }
    }
    n->master_ = this;
    n->SetName(name);
    nodes_.push_back(std::move(n));
    return nodes_.back().get();
}

Bool GvNodeMaster::Connect(GvPort* output, GvPort* input) {
    if (!output || !input || output->GetIO() != GV_PORT_OUTPUT || input->GetIO() != GV_PORT_INPUT ||
        output->GetNode() == input->GetNode() || input->source_ || output->GetNode()->master_ != this ||
        input->GetNode()->master_ != this)
        return false;
    input->source_ = output;
    output->targets_.push_back(input);
    return true;
}

GvNode* GvNodeMaster::FindNode(const String& name) const {
    for (const auto& n : nodes_)
        if (n->GetName() == name) return n.get();
    return nullptr;
}

Bool GvNodeMaster::Execute(BaseDocument* doc, GvRun* run) {
    GvRun local;
    if (!run) run = &local;
    GvCalc calc;
    calc.document = doc;
    calc.time = doc->GetTime();
    calc.delta = 1.0 / std::max<Int32>(doc->GetFps(), 1);
    std::vector<GvNode*> started;
    bool ok = true;
    for (const auto& n : nodes_) {
        GvOperatorData* d = n->GetOperatorData();
        if (!d) continue;
        if (!call_plugin(plugin_call(d, "GvOperatorData::InitCalculation", n->GetOperatorID()),
                         [&] { return d->InitCalculation(n.get(), &calc, run); })) {
            ok = false;
            break;
        }
        started.push_back(n.get());
    }
    if (ok) {
        for (const auto& n : nodes_) {
            if (n->GetOperatorID() != ID_GV_PARTICLE_PASS) continue;
            GvPort* out = n->GetOutPort(0);
            BaseSceneHook* hook = doc->FindSceneHook(ID_TP_MASTERSYSTEM);
            if (!hook || out->targets_.empty()) continue;
            auto* ps = static_cast<TP_MasterSystem*>(hook);
            for (Int32 id = 0; id < ps->NumParticles(); ++id) {
                if (!ps->Alive(id)) continue;
                out->SetParticle(GvParticleData{ps, id}, run);
                for (GvPort* in : out->targets_) {
                    GvNode* target = in->GetNode();
                    GvOperatorData* d = target->GetOperatorData();
                    if (!d) continue;
                    call_plugin(plugin_call(d, "GvOperatorData::Calculate", target->GetOperatorID()),
                                [&] { return d->Calculate(target, nullptr, run, &calc); });
                }
            }
        }
        for (const auto& n : nodes_) {
            if (n->GetOperatorID() == ID_GV_RESULT) {
                GvPort* in = n->GetInPort(0);
                GvPort* src = in->Source();
                if (src && calculate_output(src, run, &calc)) n->GetDataInstance()->SetData(1, src->Value());
                else n->GetDataInstance()->RemoveData(1);
            } else if (n->GetOperatorID() == ID_GV_OBJECT) {
                BaseList2D* target = n->GetDataInstance()->GetLink(1, doc);
                if (!target) continue;
                for (Int32 k = 0; k < n->GetInPortCount(); ++k) {
                    GvPort* in = n->GetInPort(k);
                    GvPort* src = in->Source();
                    if (src && calculate_output(src, run, &calc))
                        target->SetParameter(DescID(DescLevel(in->GetMainID())), src->Value(), 0);
                }
            }
        }
    }
    for (GvNode* n : started) {
        GvOperatorData* d = n->GetOperatorData();
        call_plugin(plugin_call(d, "GvOperatorData::FreeCalculation", n->GetOperatorID()),
                    [&] { d->FreeCalculation(n, &calc); });
    }
    return ok;
}

Bool GvNodeMaster::CopyTo(GvNodeMaster* dest, Int32 flags, AliasTrans* trn) const {
    if (!dest || dest == this || !dest->nodes_.empty()) return false;
    for (const auto& n : nodes_) {
        GvNode* c = dest->CreateNode(n->GetOperatorID(), n->GetName());
        if (!c) return false;
        NodeAccess::copy_list2d(n.get(), c, trn);
        // Ports added after the node was made (an object node's) come too.
        for (size_t k = c->in_.size(); k < n->in_.size(); ++k) c->AddPort(GV_PORT_INPUT, n->in_[k]->id_, n->in_[k]->type_);
        for (size_t k = c->out_.size(); k < n->out_.size(); ++k)
            c->AddPort(GV_PORT_OUTPUT, n->out_[k]->id_, n->out_[k]->type_);
        if (!NodeAccess::copy_node_data(n.get(), c, flags, trn)) return false;
    }
    // Wires by position: node, then port.
    auto position = [](const auto& list, const auto* item) {
        return static_cast<size_t>(std::find_if(list.begin(), list.end(), [&](const auto& e) { return e.get() == item; }) -
                                   list.begin());
    };
    for (size_t i = 0; i < nodes_.size(); ++i)
        for (size_t k = 0; k < nodes_[i]->in_.size(); ++k) {
            const GvPort* from = nodes_[i]->in_[k]->source_;
            if (!from) continue;
            const size_t j = position(nodes_, from->node_);
            const size_t m = position(from->node_->out_, from);
            if (j >= dest->nodes_.size() || m >= dest->nodes_[j]->out_.size() || k >= dest->nodes_[i]->in_.size() ||
                !dest->Connect(dest->nodes_[j]->out_[m].get(), dest->nodes_[i]->in_[k].get()))
                return false;
        }
    return true;
}

namespace nbx::host {

void run_node_graphs(BaseDocument* doc) {
    for_each_object(doc->GetFirstObject(), [&](BaseObject* op) {
        if (!op->GetDeformMode()) return;
        for (BaseTag* t = op->GetFirstTag(); t; t = t->GetNext())
            if (t->GetType() == Texpresso) static_cast<XPressoTag*>(t)->GetNodeMaster()->Execute(doc, nullptr);
    });
}

}  // namespace nbx::host
