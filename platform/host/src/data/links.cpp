// Links between nodes and their re-targeting when nodes are copied.

#include <algorithm>

#include "../internal.h"

using nbx::host::LinkAnchor;
using nbx::host::NodeAccess;

// Links refer to a node through a shared anchor whose node pointer is nulled when the node is
// destroyed, so a link can outlive its target. For copying, an AliasTrans gathers a map from
// originals to copies and a list of links; Translate then points those links at the copies. The
// map is consulted there, so AddNode calls have to come first. Links and translators hold plain
// pointers to each other, so each destructor detaches from the other side.
BaseLink::~BaseLink() {
    if (trans_) trans_->RemoveLink(this);
}

BaseLink* BaseLink::Alloc() { return new BaseLink(); }

void BaseLink::Free(BaseLink*& link) {
    delete link;
    link = nullptr;
}

BaseList2D* BaseLink::GetTarget() const { return anchor_ ? anchor_->node : nullptr; }

BaseList2D* BaseLink::GetLink(const BaseDocument* doc, Int32 instanceof) const {
    BaseList2D* n = GetTarget();
    if (!n) return nullptr;
    // With doc given, a target that belongs to no document gives null too.
    if (doc && n->GetDocument() != doc) return nullptr;
    if (instanceof != 0 && !n->IsInstanceOf(instanceof)) return nullptr;
    return n;
}

void BaseLink::SetLink(BaseList2D* node) { anchor_ = node ? NodeAccess::anchor(node) : nullptr; }

Bool BaseLink::CopyFrom(const BaseLink* src, Int32, AliasTrans* trn) {
    // Leave the earlier translator first, or it would still re-target this link after the new
    // anchor is in place.
    if (trans_) trans_->RemoveLink(this);
    anchor_ = src ? src->anchor_ : nullptr;
    if (trn && anchor_) trn->AddLink(this);
    return true;
}

BaseLink* BaseLink::GetClone(Int32 flags, AliasTrans* trn) const {
    auto* l = new BaseLink();
    l->CopyFrom(this, flags, trn);
    return l;
}

AliasTrans::~AliasTrans() {
    for (BaseLink* l : links_) l->trans_ = nullptr;
}

AliasTrans* AliasTrans::Alloc() { return new AliasTrans(); }

void AliasTrans::Free(AliasTrans*& trn) {
    delete trn;
    trn = nullptr;
}

Bool AliasTrans::Init(const BaseDocument*) {
    for (BaseLink* l : links_) l->trans_ = nullptr;
    links_.clear();
    nodes_.clear();
    return true;
}

void AliasTrans::AddNode(const BaseList2D* original, BaseList2D* copy) { nodes_[original] = copy; }

void AliasTrans::AddLink(BaseLink* link) {
    if (link->trans_ == this) return;
    if (link->trans_) link->trans_->RemoveLink(link);
    link->trans_ = this;
    links_.push_back(link);
}

void AliasTrans::RemoveLink(BaseLink* link) {
    auto it = std::find(links_.begin(), links_.end(), link);
    if (it != links_.end()) {
        *it = links_.back();
        links_.pop_back();
    }
    link->trans_ = nullptr;
}

// A link whose target was copied moves to the copy. For other targets connect_oldgoals decides:
// true leaves the link on the original, false clears it.
void AliasTrans::Translate(Bool connect_oldgoals) {
    for (BaseLink* l : links_) {
        l->trans_ = nullptr;
        BaseList2D* target = l->GetTarget();
        auto it = target ? nodes_.find(target) : nodes_.end();
        if (it != nodes_.end())
            l->SetLink(it->second);
        else if (!connect_oldgoals)
            l->SetLink(nullptr);
    }
    links_.clear();
}
