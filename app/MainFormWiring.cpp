/*
 * Fills the callbacks through which the main window reaches the password dialogs, the settings and
 * the test forms. The callbacks capture the services by reference and ask for a provider when they
 * run, not when they are wired, so the services object must outlive the wiring and any writer made
 * from it. A kind that is unknown or has no provider makes the settings and test callbacks do
 * nothing.
 */
#include "app/MainFormWiring.h"

#include <QApplication>
#include <optional>
#include <string>

#include "admin/ChangePasswordFormUnit.h"
#include "admin/CheckPasswordFormUnit.h"
#include "app/Services.h"
#include "doorlock/GuestCardIssue.h"
#include "encoder/BaseDoorlockUnit.h"
#include "encoder/DoorlockTestFormUnit.h"
#include "guisupport/Application.h"
#include "guisupport/MessageBox.h"
#include "member/BaseMemberUnit.h"
#include "member/MemberTestFormUnit.h"
#include "police/BasePoliceUnit.h"
#include "police/PoliceMessageHandlerUnit.h"
#include "shell/SharedObjects.h"

namespace {

// The police provider's current guest as its guest XML, or nullopt when it has none.
std::optional<std::string> PoliceGuestText(TBasePolice& police) {
    const TPoliceGuest* guest = police.GetGuest();
    // RenderGuest takes a reference, so a null guest has to leave here first.
    if (guest == nullptr) return std::nullopt;
    return RenderGuest(*guest);
}

}  // namespace

MainFormWiring WireMainForm(Services& services) {
    MainFormWiring wiring;
    wiring.CheckPassword = [&services](QWidget* parent) {
        return CheckAdminPassword(services.SysOption(), parent);
    };
    wiring.ChangePassword = [&services](QWidget* parent) {
        ChangeAdminPassword(services.SysOption(), parent);
    };
    wiring.ShowOptions = [&services](QWidget*, int kind) {
        switch (kind) {
            case kDoorlockKind:
                if (TBaseDoorlock* driver = services.Doorlock()) driver->ShowSettings();
                break;
            case kPoliceKind:
                if (TBasePolice* police = services.Police()) police->ShowSettings();
                break;
            case kMemberKind:
                if (TBaseMember* member = services.Member()) member->ShowSettings();
                break;
            default:
                break;
        }
    };
    wiring.ShowTest = [&services](QWidget* parent, int kind) {
        switch (kind) {
            case kDoorlockKind:
                // The driver only decides whether the form opens; the form itself gets the
                // encoders and a writer that is told its driver on each call.
                if (services.Doorlock() != nullptr)
                    ShowDoorlockTestForm(services.Encoders(), TestCardWriterOf(services), parent);
                break;
            case kPoliceKind:
                if (TBasePolice* police = services.Police()) {
                    // Nullopt selects the fixed "no guest" sentence below, while a guest's text is
                    // shown as it is, read as UTF-8.
                    const std::optional<std::string> text = PoliceGuestText(*police);
                    MessageBox::show(parent, MessageBox::Icon::None, Application::title(),
                                     text ? QString::fromStdString(*text)
                                          : QStringLiteral("公安接口当前没有可上报的旅客记录。"));
                }
                break;
            case kMemberKind:
                if (TBaseMember* member = services.Member())
                    ShowMemberTestForm(*member, services.Encoders().OperationLock());
                break;
            default:
                break;
        }
    };
    // A plain pointer that owns nothing.
    wiring.Serve = &services;
    return wiring;
}

TestCardWriter TestCardWriterOf(Services& services) {
    // Options and record manager are fetched on each write; cardNo is the caller's own variable,
    // handed on by reference.
    return [&services](TBaseDoorlock& driver, const TestGuestCard& card, int64_t& cardNo) {
        return WriteTestGuestCard(&driver, &services.SysOption(), &services.DoorlockRecordManager(), card,
                                  cardNo);
    };
}
