/*
 * Turns a dialog template laid out in dialog units into Qt widgets with pixel geometry.
 * CreateDialogControls makes one widget per template item, in item order, so its widget list is
 * indexed like the template's items. It also groups consecutive radio buttons, sets focus and tab
 * order, and lowers group boxes behind everything else. LayOutDialog then chooses base units,
 * widening the font's horizontal unit until captions and the expected value texts fit, and maps
 * each item and the client area with those units. CValueStatic is a one-line label that cuts a
 * value that still does not fit and shows it whole as a tooltip.
 */
#include "DialogTemplate.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QFont>
#include <QFontMetrics>
#include <QGroupBox>
#include <QHelpEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QString>
#include <QStyle>
#include <QStyleOptionFrame>
#include <QToolTip>
#include <QWidget>

#include <algorithm>

QSize DialogBaseUnits(const QFont& font)
{
    const QFontMetrics metrics(font);
    static const QString alphabet =
        QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
    // Average width of the 52 letters, rounded to the nearest pixel.
    const int width = (metrics.horizontalAdvance(alphabet) / 26 + 1) / 2;
    // Both units are kept at 1 or more, so later scaling never works with a zero unit.
    return QSize(width > 0 ? width : 1, metrics.height() > 0 ? metrics.height() : 1);
}

QRect MapDialogRect(const QRect& dialogUnits, QSizeF baseUnits)
{
    // Horizontal units are quarters of the base width and vertical units are eighths of the base
    // height. With a base of 7 by 16, x = 10 maps to qRound(17.5) = 18 and y = 8 maps to 16.
    const auto x = [&baseUnits](int units) { return qRound(units * baseUnits.width() / 4); };
    const auto y = [&baseUnits](int units) { return qRound(units * baseUnits.height() / 8); };
    const int left = x(dialogUnits.x());
    const int top = y(dialogUnits.y());
    // Width and height come from mapping both edges, so items that share an edge in dialog units
    // still share it in pixels after rounding.
    return QRect(left, top, x(dialogUnits.x() + dialogUnits.width()) - left,
                 y(dialogUnits.y() + dialogUnits.height()) - top);
}

QString DialogItemObjectName(const DialogTemplate& dialogTemplate, size_t index)
{
    const int id = dialogTemplate.Items[index].Id;
    // Static items all carry IDC_STATIC, so they are named by their index; every other item is
    // named by its id.
    return id == IDC_STATIC ? QStringLiteral("item%1").arg(index) : QStringLiteral("ctl%1").arg(id);
}

namespace {

// The width in pixels a control needs to show its caption whole; 0 for a
// control whose text is not fixed by the template.
int CaptionWidth(const DialogItem& item, const QWidget* control)
{
    const QFontMetrics metrics(control->font());
    const QString text = QString::fromUtf8(item.Text);
    if (text.isEmpty())
        return 0;
    switch (item.Kind) {
    case DialogItemKind::Static:
        // Texts with an id are values the program writes; a wrapping static
        // breaks its text into lines.
        if (item.Id != IDC_STATIC || item.Height > 8)
            return 0;
        return metrics.horizontalAdvance(text);
    case DialogItemKind::DefPushButton:
    case DialogItemKind::PushButton:
        // The caption with the frame and two pixels of air on each side.
        return metrics.horizontalAdvance(QString(text).replace(QStringLiteral("&&"), QStringLiteral("&"))) +
               2 * control->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, control) + 4;
    case DialogItemKind::AutoRadioButton:
    case DialogItemKind::AutoCheckBox:
        // For these kinds the control's size hint is used as the width it needs.
        return control->sizeHint().width();
    case DialogItemKind::GroupBox:
    case DialogItemKind::Edit:
    case DialogItemKind::ProgressBar:
    case DialogItemKind::DropDownCombo:
    case DialogItemKind::Icon:
        break;
    }
    return 0;
}

// The pixels a control needs around its text: frame, margins and, in an
// edit, the caret and the glyphs' overhang.
int TextChrome(const QWidget* control)
{
    // Every control counts its contents margins; a label adds its margin and frame width on both
    // sides.
    const QMargins contents = control->contentsMargins();
    int chrome = contents.left() + contents.right();
    if (const auto* label = qobject_cast<const QLabel*>(control))
        return chrome + 2 * label->margin() + 2 * label->frameWidth();
    if (const auto* edit = qobject_cast<const QLineEdit*>(control)) {
        QStyleOptionFrame option;
        option.initFrom(edit);
        // A fixed width of 1000 is used so that 1000 minus the width of the contents rect gives
        // the frame and the style's padding, whatever the edit's real size.
        option.rect = QRect(0, 0, 1000, std::max(edit->height(), 1));
        option.lineWidth =
            edit->hasFrame() ? edit->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, edit) : 0;
        option.midLineWidth = 0;
        option.state |= QStyle::State_Sunken;
        if (edit->isReadOnly())
            option.state |= QStyle::State_ReadOnly;
        option.features = QStyleOptionFrame::None;
        const QRect text = edit->style()->subElementRect(QStyle::SE_LineEditContents, &option, edit);
        const QMargins margins = edit->textMargins();
        const QFontMetrics metrics(edit->font());
        // QLineEdit keeps 2 pixels on either side, and room for the caret and the bearings.
        return chrome + (1000 - text.width()) + margins.left() + margins.right() + 4 + 1 +
               std::max(0, -metrics.minLeftBearing()) + std::max(0, -metrics.minRightBearing());
    }
    return chrome;
}

bool Overlaps(int start, int length, int otherStart, int otherLength)
{
    // The ranges are half-open, so two spans that only touch do not overlap.
    return otherStart < start + length && start < otherStart + otherLength;
}

} // namespace

int DialogItemWidth(const DialogTemplate& dialogTemplate, size_t index)
{
    const DialogItem& item = dialogTemplate.Items[index];
    // Only left-aligned statics with an id, which hold values the program writes, may stretch.
    // Every other item keeps its template width.
    if (item.Kind != DialogItemKind::Static || item.Id == IDC_STATIC ||
        (item.Style & (kItemAlignCenter | kItemAlignRight)))
        return item.Width;
    // The limit starts at two units inside the dialog's right edge and shrinks to the nearest
    // enclosing frame or following control.
    int right = dialogTemplate.Width - 2;
    for (size_t j = 0; j < dialogTemplate.Count; ++j) {
        const DialogItem& other = dialogTemplate.Items[j];
        if (j == index)
            continue;
        if (other.Kind == DialogItemKind::GroupBox) {
            // The frame around the static, less the width of its line.
            const bool inside = other.X <= item.X && item.X < other.X + other.Width && other.Y <= item.Y &&
                                item.Y + item.Height <= other.Y + other.Height;
            if (inside)
                right = std::min(right, other.X + other.Width - 2);
        } else if (other.X > item.X && Overlaps(item.Y, item.Height, other.Y, other.Height)) {
            // The next control on the row, with one unit of air.
            right = std::min(right, other.X - 1);
        }
    }
    // The result is never narrower than the template's own width, even when a neighbour sits
    // closer.
    return std::max(item.Width, right - item.X);
}

QSizeF LayoutBaseUnits(const QWidget* dialog, const DialogTemplate& dialogTemplate,
                       const std::vector<QWidget*>& controls, const DialogValueTexts& values)
{
    const QSize font = DialogBaseUnits(dialog->font());
    QSizeF base(font);
    // Never more than half as wide again as the font's own unit.
    const qreal widest = font.width() * 1.5;
    const auto widen = [&base, widest](int pixels, int units) {
        // The unit for which units * unit / 4 holds the pixels.
        const qreal unit = pixels * 4.0 / units;
        // For example, 90 pixels over 60 units needs a unit of 6.0. With a font unit of 5, the cap
        // is 7.5, so the base width becomes 6. The base only grows and never goes past the cap.
        if (unit > base.width())
            base.setWidth(std::min(unit, widest));
    };
    // Only items that have a control are measured, and a shorter control list ends the loop early.
    for (size_t i = 0; i < dialogTemplate.Count && i < controls.size(); ++i) {
        const DialogItem& item = dialogTemplate.Items[i];
        // Missing controls and items of zero width are skipped, which also keeps widen from
        // dividing by zero.
        if (!controls[i] || item.Width <= 0)
            continue;
        widen(CaptionWidth(item, controls[i]), item.Width);
        const auto texts = values.find(item.Id);
        // Value texts are measured only for items with an id, against the width that
        // DialogItemWidth lets the item stretch to.
        if (item.Id == IDC_STATIC || texts == values.end())
            continue;
        const QFontMetrics metrics(controls[i]->font());
        int needed = 0;
        for (const QString& text : texts->second)
            needed = std::max(needed, metrics.horizontalAdvance(text));
        widen(needed + TextChrome(controls[i]), DialogItemWidth(dialogTemplate, i));
    }
    return base;
}

void LayOutDialog(QWidget* dialog, const DialogTemplate& dialogTemplate,
                  const std::vector<QWidget*>& controls, const DialogValueTexts& values)
{
    const QSizeF base = LayoutBaseUnits(dialog, dialogTemplate, controls, values);
    for (size_t i = 0; i < dialogTemplate.Count && i < controls.size(); ++i) {
        QWidget* control = controls[i];
        if (!control)
            continue;
        const DialogItem& item = dialogTemplate.Items[i];
        int height = item.Height;
        // The height of a drop-down combo box includes its list; the field
        // itself is as high as the smaller of that and an edit field.
        if (item.Kind == DialogItemKind::DropDownCombo && height > 12)
            height = 12;
        control->setGeometry(
            MapDialogRect(QRect(item.X, item.Y, DialogItemWidth(dialogTemplate, i), height), base));
    }
    // The client size uses the same base units, so the controls and the dialog scale together.
    const QRect client = MapDialogRect(QRect(0, 0, dialogTemplate.Width, dialogTemplate.Height), base);
    dialog->resize(client.size());
}

DialogControls CreateDialogControls(QWidget* dialog, const DialogTemplate& dialogTemplate,
                                    const std::function<QLineEdit*(const DialogItem&)>& createEdit)
{
    DialogControls controls;
    QButtonGroup* group = nullptr;
    QWidget* previousTabStop = nullptr;
    for (size_t i = 0; i < dialogTemplate.Count; ++i) {
        const DialogItem& item = dialogTemplate.Items[i];
        const QString text = QString::fromUtf8(item.Text);
        Qt::Alignment horizontal = Qt::AlignLeft;
        if (item.Style & kItemAlignCenter)
            horizontal = Qt::AlignHCenter;
        else if (item.Style & kItemAlignRight)
            horizontal = Qt::AlignRight;

        // A static, a group box or an item flagged kItemGroup ends the current radio group, so
        // each run of consecutive radio buttons shares one group.
        if (item.Kind == DialogItemKind::Static || item.Kind == DialogItemKind::GroupBox ||
            (item.Style & kItemGroup))
            group = nullptr;

        QWidget* widget = nullptr;
        switch (item.Kind) {
        case DialogItemKind::DefPushButton:
        case DialogItemKind::PushButton: {
            auto* button = new QPushButton(text, dialog);
            button->setAutoDefault(true);
            // Every button may become the default while it has focus; only DefPushButton starts as
            // the default.
            button->setDefault(item.Kind == DialogItemKind::DefPushButton);
            widget = button;
            break;
        }
        case DialogItemKind::Static: {
            // Values the program writes on one line are cut, with a tooltip, if
            // they still do not fit.
            auto* label = item.Id != IDC_STATIC && item.Height <= 8 ? new CValueStatic(text, dialog)
                                                                    : new QLabel(text, dialog);
            label->setTextFormat(Qt::PlainText);
            label->setAlignment(horizontal | Qt::AlignTop);
            // A static more than one line high wraps its text.
            label->setWordWrap(item.Height > 8);
            widget = label;
            break;
        }
        case DialogItemKind::Icon: {
            auto* label = new QLabel(dialog);
            label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
            widget = label;
            break;
        }
        case DialogItemKind::GroupBox: {
            auto* box = new QGroupBox(text, dialog);
            // A frame only: it lies behind the controls drawn on it and lets
            // every click through to them.
            box->setAttribute(Qt::WA_TransparentForMouseEvents);
            widget = box;
            break;
        }
        case DialogItemKind::Edit: {
            // The caller may supply the edit. One that is not a child of the dialog is re-parented
            // to it, so the dialog owns it like every other control.
            QLineEdit* edit = createEdit ? createEdit(item) : nullptr;
            if (!edit)
                edit = new QLineEdit(dialog);
            if (edit->parentWidget() != dialog)
                edit->setParent(dialog);
            edit->setText(text);
            edit->setAlignment(horizontal | Qt::AlignVCenter);
            edit->setReadOnly(item.Style & kItemReadOnly);
            edit->setFrame(item.Style & kItemBorder);
            widget = edit;
            break;
        }
        case DialogItemKind::AutoRadioButton: {
            auto* radio = new QRadioButton(text, dialog);
            if (!group) {
                // A new exclusive group starts at the first radio button after a break, and it is
                // recorded in RadioGroups.
                group = new QButtonGroup(dialog);
                group->setExclusive(true);
                controls.RadioGroups.push_back(group);
            }
            // Each button's id in the group is its item id, so the group's checked id names the
            // chosen item.
            group->addButton(radio, item.Id);
            widget = radio;
            break;
        }
        case DialogItemKind::AutoCheckBox:
            widget = new QCheckBox(text, dialog);
            break;
        case DialogItemKind::ProgressBar: {
            auto* progress = new QProgressBar(dialog);
            // The bar runs from 0 to 100, starts empty and shows no text.
            progress->setRange(0, 100);
            progress->setValue(0);
            progress->setTextVisible(false);
            widget = progress;
            break;
        }
        case DialogItemKind::DropDownCombo: {
            auto* combo = new QComboBox(dialog);
            combo->setEditable(true);
            // Typed text is never added to the list.
            combo->setInsertPolicy(QComboBox::NoInsert);
            widget = combo;
            break;
        }
        }

        // The object name and the dialogItemId property let other code find a control by its
        // template item.
        widget->setObjectName(DialogItemObjectName(dialogTemplate, i));
        widget->setProperty("dialogItemId", item.Id);
        // Display-only kinds never take focus. Other controls take focus by tab only when they
        // carry kItemTabStop, and otherwise only by click.
        if (item.Kind == DialogItemKind::Static || item.Kind == DialogItemKind::GroupBox ||
            item.Kind == DialogItemKind::Icon || item.Kind == DialogItemKind::ProgressBar)
            widget->setFocusPolicy(Qt::NoFocus);
        else
            widget->setFocusPolicy((item.Style & kItemTabStop) ? Qt::StrongFocus : Qt::ClickFocus);
        if (item.Style & kItemDisabled)
            widget->setEnabled(false);
        if (item.Style & kItemHidden)
            widget->setHidden(true);
        if (item.Style & kItemTabStop) {
            // Among tab stops, the tab order follows the template's item order.
            if (previousTabStop)
                QWidget::setTabOrder(previousTabStop, widget);
            previousTabStop = widget;
        }
        controls.Widgets.push_back(widget);
    }
    // Frames lie behind everything, as they are drawn first.
    for (QWidget* widget : controls.Widgets) {
        if (qobject_cast<QGroupBox*>(widget))
            widget->lower();
    }
    return controls;
}

QRect CValueStatic::TextRect() const
{
    // The area the text is drawn in: the label's contents with its margin removed on every side.
    return contentsRect().marginsRemoved(QMargins(margin(), margin(), margin(), margin()));
}

bool CValueStatic::IsElided() const
{
    // A label that wraps its text is never treated as cut.
    return !wordWrap() && fontMetrics().horizontalAdvance(text()) > TextRect().width();
}

QString CValueStatic::ShownToolTip() const
{
    // An explicit tooltip takes precedence; otherwise the full text is the tooltip, but only while
    // it is cut.
    return toolTip().isEmpty() && IsElided() ? text() : toolTip();
}

bool CValueStatic::event(QEvent* event)
{
    // The full text is shown only when no tooltip is set and the text is cut; every other event
    // goes to QLabel.
    if (event->type() == QEvent::ToolTip && toolTip().isEmpty() && IsElided()) {
        QToolTip::showText(static_cast<QHelpEvent*>(event)->globalPos(), text(), this);
        return true;
    }
    return QLabel::event(event);
}

void CValueStatic::paintEvent(QPaintEvent* event)
{
    // Text that fits is painted by QLabel in the usual way.
    if (!IsElided()) {
        QLabel::paintEvent(event);
        return;
    }
    QPainter painter(this);
    const QRect area = TextRect();
    // The text is cut on the right to the width of the text area, then drawn with the label's own
    // alignment, palette and enabled state.
    const QString shown = fontMetrics().elidedText(text(), Qt::ElideRight, area.width());
    style()->drawItemText(&painter, area, QStyle::visualAlignment(layoutDirection(), alignment()), palette(),
                          isEnabled(), shown, foregroundRole());
}
