#include "windows/widget_helpers.h"

#include <QEvent>
#include <QLineEdit>
#include <QRegularExpression>
#include <QRegularExpressionValidator>
#include <QValidator>
#include <QWidget>

#include <algorithm>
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

// Accepts a text of allowed characters no longer than the limit or than the text it replaces, and
// the stored value last shown, as it is. Taking the text it replaces as a bound lets a long stored
// value be edited down; a typed text never grows past the limit.
class TypingLimitValidator : public QValidator {
public:
    TypingLimitValidator(QLineEdit* edit, const QString& allowed, int limit)
        : QValidator(edit),
          allowed_(QRegularExpression::anchoredPattern(QStringLiteral("[%1]*").arg(allowed))),
          limit_(limit),
          current_(edit->text().size())
    {
        connect(edit, &QLineEdit::textChanged, this, [this](const QString& text) { current_ = text.size(); });
    }

    // Called before the edit is given the stored value, so that the edit never holds a text its
    // validator refuses (a refused text would let the next wrong keystroke through).
    void admit(const QString& stored) { stored_ = stored; }

    State validate(QString& input, int&) const override
    {
        if (input == stored_)
            return Acceptable;
        if (!allowed_.match(input).hasMatch())
            return Invalid;
        return input.size() <= std::max<qsizetype>(limit_, current_) ? Acceptable : Invalid;
    }

private:
    QRegularExpression allowed_;
    qsizetype limit_;
    qsizetype current_;
    QString stored_;
};

} // namespace

void restrictEdit(QLineEdit* edit, const QString& allowed, int maxLength)
{
    edit->setMaxLength(maxLength);
    const QRegularExpression pattern(QStringLiteral("[%1]{0,%2}").arg(allowed).arg(maxLength));
    edit->setValidator(new QRegularExpressionValidator(pattern, edit));
}

void limitTyping(QLineEdit* edit, const QString& allowed, int limit)
{
    // The limit is the validator's; a maxLength would cut what the program puts in.
    edit->setMaxLength(std::numeric_limits<int>::max());
    edit->setValidator(new TypingLimitValidator(edit, allowed, limit));
}

void showStored(QLineEdit* edit, const QString& text)
{
    for (QValidator* v : edit->findChildren<QValidator*>(QString(), Qt::FindDirectChildrenOnly))
        if (auto* limit = dynamic_cast<TypingLimitValidator*>(v); limit && limit == edit->validator())
            limit->admit(text);
    if (edit->maxLength() < text.size())
        edit->setMaxLength(static_cast<int>(text.size()));
    edit->setText(text);
}

void nameControls(std::initializer_list<std::pair<QWidget*, const char*>> controls)
{
    for (const auto& [control, name] : controls)
        control->setObjectName(QString::fromLatin1(name));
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

} // namespace valkyn
