#pragma once
// Modules for pipeline tests: they record every call into a shared list of
// events and can run an action at a chosen call (a stop request, an error).
#include <functional>
#include <set>
#include <memory>
#include <string>
#include <vector>

#include "Core/io/cache_frame_guard.h"
#include "Core/io/simulation_cache_frame.h"
#include "Core/simulation/pipeline/simulation_module.h"
#include "Core/simulation/pipeline/simulation_pipeline_manager.h"

namespace nbx::test {

using EventLog = std::vector<std::string>;

// Runs `action` at the call named `at` once `count` such calls were made
// (the first is 1).
struct Trigger {
    std::string at;
    int count = 1;
    std::function<void()> action;
    int seen = 0;

    void operator()(const std::string& call) {
        if (action && call == at && ++seen == count) action();
    }
};

class RecordingModule : public SimulationModule {
public:
    RecordingModule(std::string tag, std::shared_ptr<EventLog> log) : tag_(std::move(tag)), log_(std::move(log)) {}

    void domainChanged(Int3 o) override {
        note("domainChanged(" + std::to_string(o.x) + "," + std::to_string(o.y) + "," + std::to_string(o.z) + ")");
    }
    void frameBegin() override { note("frameBegin"); }
    void frameEnd() override { note("frameEnd"); }
    void substepBegin() override { note("substepBegin"); }
    void substepEnd() override { note("substepEnd"); }
    void beforeAdvection() override { note("beforeAdvection"); }
    void afterAdvection() override { note("afterAdvection"); }
    void afterObjects() override { note("afterObjects"); }
    void afterEmission() override { note("afterEmission"); }
    void setSolid(MField*) override { note("setSolid"); }
    void reset() override { note("reset"); }

    std::vector<Trigger> triggers;

protected:
    void note(const std::string& call) {
        log_->push_back(tag_ + "." + call);
        for (auto& t : triggers) t(call);
    }

private:
    std::string tag_;
    std::shared_ptr<EventLog> log_;
};

// A channel that records the module calls and the channel calls.
class RecordingChannel : public FluidChannel {
public:
    RecordingChannel(std::string name, std::shared_ptr<EventLog> log) : name_(std::move(name)), module_(name_, std::move(log)) {}

    void domainChanged(Int3 o) override { module_.domainChanged(o); }
    void frameBegin() override { module_.frameBegin(); }
    void frameEnd() override { module_.frameEnd(); }
    void substepBegin() override { module_.substepBegin(); }
    void substepEnd() override { module_.substepEnd(); }
    void beforeAdvection() override { module_.beforeAdvection(); }
    void afterAdvection() override { module_.afterAdvection(); }
    void afterObjects() override { module_.afterObjects(); }
    void afterEmission() override { module_.afterEmission(); }
    void setSolid(MField* s) override { module_.setSolid(s); }
    void reset() override { module_.reset(); }

    std::string name() const override { return name_; }
    void advect(VelocityField&) override { channelNote("advect"); }
    void addEmitterValue(SimulationObjectGroup&, MField&) override { channelNote("addEmitterValue"); }
    void finishSources() override { channelNote("finishSources"); }
    void diffuse() override { channelNote("diffuse"); }
    void emitConversion(MField&, const std::string& target) override { channelNote("emitConversion " + target); }
    bool convertsInto(const std::string& n) const override { return intoNames.count(n) != 0; }
    bool orderBefore(const FluidChannel& o) const override { return name_ < o.name(); }

    std::set<std::string> intoNames;
    std::vector<Trigger>& triggers() { return module_.triggers; }

private:
    struct Inner : RecordingModule {
        using RecordingModule::RecordingModule;
        using RecordingModule::note;
    };
    void channelNote(const std::string& call) { module_.note(call); }

    std::string name_;
    Inner module_;
};

// A persistent module that stores one field under its name, at the domain
// box's minimum, with every stored frame, and finds it again in a restored
// state; `saves` and `loads` count the calls.
class SavingModule : public SimulationModule, public PersistentModule {
public:
    SavingModule(std::string name, MField f) : field(std::move(f)), name_(std::move(name)) {}
    void save(SimulationCacheFrame& frame, const SimulationParameters& params) override {
        ++saves;
        frame.set_field(field, name_, params.domain_box.min, params.cellTransform());
        if (afterSave) afterSave();
    }
    void load(CacheFrameGuard& frame) override {
        ++loads;
        loaded = frame.get_field(name_);
    }

    MField field;
    int saves = 0;
    int loads = 0;
    // What the last load found under the module's name.
    MField loaded;
    // Runs after each save (e.g. to request an abort mid-store).
    std::function<void()> afterSave;

private:
    std::string name_;
};

}  // namespace nbx::test
