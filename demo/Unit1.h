#pragma once

#include <QString>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <memory>

namespace Ui {
class TForm1;
}

// The port handle of the last OpenPort call (an error code after a failed open); every other
// port and card call gets it. Closing the port leaves it as it is.
extern int32_t hCommDev;

// The encoder demo window: one button per encoder library operation, on the window's thread.
class TForm1 : public QWidget {
    Q_OBJECT

public:
    explicit TForm1(QWidget* parent = nullptr);
    ~TForm1() override;

    // Every management card button runs the same steps; a row of this table tells one kind
    // apart from another (defined in Unit1.cpp).
    struct ManagementCard;

    // Test seam: replaces the GetCardInfo the window calls (pre-check, card report, read-back),
    // so a test can stage a read-back that differs from what was written, which the simulated
    // encoder never does by itself. An empty function restores the library's.
    using GetCardInfoFunction = std::function<int32_t(int32_t hCommDev, char* CardInfo)>;
    void SetGetCardInfoForTesting(GetCardInfoFunction function);

public slots:
    void FormShow();
    void Button1Click();
    void Button2Click();
    void cmdExitClick();
    void Button3Click();
    void BitBtn1Click();
    void BitBtn2Click();
    void BitBtn3Click();
    void BitBtn4Click();
    void BitBtn5Click();
    void BitBtn6Click();
    void BitBtn7Click();
    void BitBtn8Click();
    void BitBtn9Click();
    void BitBtn10Click();
    void BitBtn11Click();
    void BitBtn12Click();
    void BitBtn13Click();
    void BitBtn14Click();
    void BitBtn15Click();
    void BitBtn16Click();
    void BitBtn17Click();
    void BitBtn18Click();

protected:
    void showEvent(QShowEvent* event) override;

private:
    // Reads the card on the encoder; true for a written or blank card, otherwise shows why not.
    bool CheckCardPresent();
    void IssueManagementCard(const ManagementCard& card);
    // Shows the refusal and gives false for a lock number that does not fit its 7-byte buffer.
    bool LockNoFits(const std::string& lockNoAnsi);
    void SetPortOpen(bool open);
    void ShowCardData(const char* cardHexStr);
    // GetCardInfo into a zero-filled buffer; `text` gets the card text up to its first NUL.
    int32_t ReadCardInfo(QString& text);
    // Reads the card for a report; a blank card or a failed read shows its box and gives false.
    bool ReadWrittenCard(int32_t& r, QString& text);

    std::unique_ptr<Ui::TForm1> ui;
    GetCardInfoFunction getCardInfo;
};
