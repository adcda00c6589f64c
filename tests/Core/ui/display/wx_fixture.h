#pragma once
// wxWidgets (GTK) started in the test process for the curve editor's
// windows; the tests skip without a display. Events are delivered by
// pumping the toolkit and the main-thread closure queue, and mouse input is
// synthesised as wx events sent to the windows' handlers.
#include <cstdlib>

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/evtloop.h>
#include <wx/image.h>
#include <wx/init.h>
#include <wx/window.h>

#include "Core/util/threads/signal_queue.h"

namespace nbx::test {

class WxTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* display = std::getenv("DISPLAY");
        if (!display || !*display) GTEST_SKIP() << "no display (DISPLAY is unset); CI runs these under Xvfb";
        if (!wxTheApp) {
            wxApp::SetInstance(new wxApp());
            static int argc = 1;
            static char name[] = "nbx-test";
            static char* argv[] = {name, nullptr};
            ASSERT_TRUE(wxEntryStart(argc, argv));
            ASSERT_TRUE(wxTheApp->CallOnInit());
            wxInitAllImageHandlers();
        }
        loop_ = new wxGUIEventLoop;
        wxEventLoopBase::SetActive(loop_);
    }
    void TearDown() override {
        if (!loop_) return;   // wx did not start: SetUp failed and said why
        pump();
        wxEventLoopBase::SetActive(nullptr);
        delete loop_;
        loop_ = nullptr;
    }

    // Delivers what the toolkit and the closure queue hold, a few rounds.
    static void pump(int rounds = 5) {
        for (int r = 0; r < rounds; ++r) {
            wxEventLoopBase* loop = wxEventLoopBase::GetActive();
            while (loop && loop->Pending()) loop->Dispatch();
            if (wxTheApp) wxTheApp->ProcessPendingEvents();
            SignalQueue::instance()->process();
        }
    }

    // A mouse event of `type` at a client position of `window`, sent to it.
    static void mouse(wxWindow* window, wxEventType type, int x, int y, bool shift = false, bool control = false,
                      int wheel = 0) {
        wxMouseEvent e(type);
        e.SetEventObject(window);
        e.SetPosition(wxPoint(x, y));
        e.SetShiftDown(shift);
        e.SetControlDown(control);
        if (type == wxEVT_LEFT_DOWN || type == wxEVT_MOTION) e.SetLeftDown(type == wxEVT_LEFT_DOWN);
        if (wheel) {
            e.m_wheelRotation = wheel;
            e.m_wheelDelta = 120;
            e.m_linesPerAction = 3;
        }
        window->GetEventHandler()->ProcessEvent(e);
    }

private:
    wxGUIEventLoop* loop_ = nullptr;
};

}  // namespace nbx::test
