// The Qt layout engine of the dialog templates (DialogTemplateTable.h): the
// controls are created from the tables and placed by converting dialog units
// with the dialog font's base units, so the layout keeps its proportions at any
// font size.
#pragma once

#include "DialogTemplateTable.h"

#include <QLabel>
#include <QRect>
#include <QSize>
#include <QSizeF>
#include <QStringList>

#include <cstddef>
#include <functional>
#include <map>
#include <vector>

class QButtonGroup;
class QFont;
class QLineEdit;
class QString;
class QWidget;

// The horizontal and vertical base units of a font: the average width of the
// letters A-Z and a-z, and the line height, in pixels.
QSize DialogBaseUnits(const QFont& font);
// Converts a rectangle in dialog units to pixels (x * baseX / 4, y * baseY / 8,
// rounded to the nearest pixel).
QRect MapDialogRect(const QRect& dialogUnits, QSizeF baseUnits);

// The object name a control of a template gets: "ctl<id>" for a control with
// an id, "item<index>" (its position in the template) for one without.
QString DialogItemObjectName(const DialogTemplate& dialogTemplate, size_t index);

// The controls created from a template: one widget per item, in template
// order (null for an item that was not created), and one exclusive button
// group per run of radio buttons (a run ends at an item that starts a group,
// at a static text and at a group box).
struct DialogControls
{
    std::vector<QWidget*> Widgets;
    std::vector<QButtonGroup*> RadioGroups;
};

// Creates the controls of a template as children of `dialog`, in template
// order, which is also their focus chain: each gets its text, alignment,
// enabled and shown state, its object name and its focus policy (tab stops
// take the focus from the keyboard, other controls only by a click).
// `createEdit` makes the edit controls (null: plain line edits).
DialogControls CreateDialogControls(QWidget* dialog, const DialogTemplate& dialogTemplate,
                                    const std::function<QLineEdit*(const DialogItem&)>& createEdit = {});

// Texts the program writes into controls, by control id: each must show whole,
// on one line, in its control. The layout makes room for them.
using DialogValueTexts = std::map<int, QStringList>;

// The width in dialog units a control takes: a static with an id (a value the
// program writes) that is aligned left reaches right up to the next control
// on its row (or its frame's or the dialog's edge), keeping its position;
// every other control keeps the template's width.
int DialogItemWidth(const DialogTemplate& dialogTemplate, size_t index);

// The base units a dialog is laid out with: those of its font, the horizontal
// one widened (by a fraction of a pixel if need be, never beyond half as wide
// again) where a caption or one of `values` would not fit its control in this
// font. Fonts differ in their proportions; the layout keeps those of the
// template.
QSizeF LayoutBaseUnits(const QWidget* dialog, const DialogTemplate& dialogTemplate,
                       const std::vector<QWidget*>& controls, const DialogValueTexts& values = {});

// Places the controls (one per template item, null for an item that was not
// created) at the template's positions, with the widths of DialogItemWidth,
// and sizes the dialog's client area, with LayoutBaseUnits.
void LayOutDialog(QWidget* dialog, const DialogTemplate& dialogTemplate,
                  const std::vector<QWidget*>& controls, const DialogValueTexts& values = {});

// A one-line static showing a value. A text too long for it even so is cut
// with an ellipsis and shown whole in its tooltip.
class CValueStatic : public QLabel
{
    Q_OBJECT

public:
    using QLabel::QLabel;

    // Whether the text is too wide to be shown whole.
    bool IsElided() const;
    // The tooltip the static shows: its own, or else the whole text when it is cut.
    QString ShownToolTip() const;

protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    QRect TextRect() const;
};
