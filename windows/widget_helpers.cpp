#include "windows/widget_helpers.h"

#include <QApplication>
#include <QEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QRegularExpression>
#include <QRegularExpressionValidator>
#include <QWidget>

#include <limits>

namespace valkyn {

namespace {

class FocusOutFilter : public QObject {
public:
    FocusOutFilter(QObject* parent, std::function<void()> handler) : QObject(parent), handler_(std::move(handler)) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::FocusOut && watched == parent())
            handler_();
        return false;
    }

private:
    std::function<void()> handler_;
};

class EnterToTabFilter : public QObject {
public:
    explicit EnterToTabFilter(QWidget* window) : QObject(window), window_(window) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() != QEvent::KeyPress)
            return false;
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter && key->key() != Qt::Key_Escape)
            return false;
        auto* widget = qobject_cast<QWidget*>(watched);
        if (!widget || !window_->isAncestorOf(widget))
            return false;
        // A multi-line edit that keeps Enter gets its line break.
        if (key->key() != Qt::Key_Escape && widget->inherits("QPlainTextEdit"))
            return false;
        QKeyEvent tab(QEvent::KeyPress, Qt::Key_Tab, Qt::NoModifier);
        QApplication::sendEvent(widget, &tab);
        return true;
    }

private:
    QWidget* window_;
};

} // namespace

void restrictEdit(QLineEdit* edit, const QString& allowed, int maxLength)
{
    edit->setMaxLength(maxLength);
    const QRegularExpression pattern(QStringLiteral("[%1]{0,%2}").arg(allowed).arg(maxLength));
    edit->setValidator(new QRegularExpressionValidator(pattern, edit));
}

void onFocusOut(QWidget* widget, std::function<void()> handler)
{
    widget->installEventFilter(new FocusOutFilter(widget, std::move(handler)));
}

std::int64_t leadingNumber(const QString& text)
{
    int i = 0;
    while (i < text.size() && (text[i] == QLatin1Char(' ') || text[i] == QLatin1Char('\t')))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == QLatin1Char('+') || text[i] == QLatin1Char('-'))) {
        negative = text[i] == QLatin1Char('-');
        ++i;
    }
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    std::int64_t value = 0;
    for (; i < text.size() && text[i] >= QLatin1Char('0') && text[i] <= QLatin1Char('9'); ++i) {
        const int digit = text[i].unicode() - '0';
        value = value > (kMax - digit) / 10 ? kMax : value * 10 + digit;
    }
    return negative ? -value : value;
}

void enterEscapeToTab(QWidget* window)
{
    // Installed on the application so that it sees the keys of every child before they do.
    qApp->installEventFilter(new EnterToTabFilter(window));
}

} // namespace valkyn
