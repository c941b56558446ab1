#pragma once

#include "HexEditRules.h"

#include <QColor>
#include <QLineEdit>
#include <QString>

#include <cstdint>

class QMenu;

// Single-line entry field for hexadecimal numbers. It accepts hexadecimal
// digits (typed ones are upper-cased) and an optional "0x" prefix at the start
// whose "0" cannot be removed on its own, checks text before it may be pasted
// or dropped, offers its own context menu with a Convert command, and shows one
// colour pair until its text first changes and another one afterwards.
//
// Text set by the program (setText, SetValue, Convert) is neither filtered nor
// cut to the character limit: the limit (SetLimitText, set by the owner) holds
// for what the user types, pastes or drops only. QLineEdit's own maxLength is
// not used, since it would cut the program's text too.
class CHexEdit : public QLineEdit
{
    Q_OBJECT

public:
    // Command ids of the context menu entries (stored in each QAction's data).
    static constexpr int EM_UNDO = HEXEDIT_CMD_UNDO;
    static constexpr int WM_CUT = HEXEDIT_CMD_CUT;
    static constexpr int WM_COPY = HEXEDIT_CMD_COPY;
    static constexpr int WM_PASTE = HEXEDIT_CMD_PASTE;
    static constexpr int WM_CLEAR = HEXEDIT_CMD_CLEAR;
    static constexpr int ID_HEXEDIT_SELECTALL = HEXEDIT_CMD_SELECTALL;
    static constexpr int WM_HEXEDIT_CONVERT = HEXEDIT_CMD_CONVERT;

    explicit CHexEdit(QWidget* parent = nullptr);
    // The initial text does not count as a change: the field keeps its initial
    // colours until the text changes afterwards.
    explicit CHexEdit(const QString& text, QWidget* parent = nullptr);
    ~CHexEdit() override;

    // Shows value as "%u" (hexadecimal false) or, in upper-case hexadecimal
    // without prefix, with at least 2 (widthCode 0), 4 (1) or 8 (other) digits.
    void SetValue(uint32_t value, bool hexadecimal, uint8_t widthCode);

    // Whether text may replace the current selection.
    bool IsPasteAllowed(const QString& text) const;

    // Rewrites the clipboard's plain text with every 'x'/'X' as 'x' and every
    // other ASCII letter upper-cased. Other clipboard formats are kept.
    void NormalizeClipboardText();

    // Rewrites the number in the field: hexadecimal to decimal once the text
    // has changed, decimal to "0x" hexadecimal before. A number that does not
    // fit in 32 bits leaves the field as it is.
    void Convert();

    // Builds the context menu with its entries greyed for the current state.
    // The caller owns the menu (its parent is this control).
    QMenu* CreateContextMenu();

    // Runs a context menu command (by the low 16 bits of id). Returns false for
    // ids that are not the control's. A command whose menu entry would be
    // greyed does nothing.
    bool OnCommand(int id);

    bool IsChanged() const { return m_bChanged; }

    // The number of characters the user may bring the text to by typing,
    // pasting or dropping (0: no limit). Text already longer stays as it is.
    void SetLimitText(int limit);
    int GetLimitText() const { return m_nLimitText; }

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void inputMethodEvent(QInputMethodEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    // The keyboard rules proper; keyPressEvent checks what they let through.
    void FilterKeyPress(QKeyEvent* event);
    using Selection = HexEditSelection;

    Selection CurrentSelection() const;
    bool IsPasteAllowedAt(const QString& pasted, Selection selection) const;
    bool FilterCharacter(QChar& ch) const;
    bool IsLeadingZeroSelected() const;
    bool IsCommandEnabled(int command) const;
    bool IsDropAllowed(const QDropEvent* event);
    void TypeCharacters(const QString& characters, Qt::KeyboardModifiers modifiers);
    // How many characters may replace the selection under the limit.
    qsizetype RoomForInsert() const;
    void InsertLimited(const QString& text);
    void MarkChanged();
    void ApplyColours();

    // The character limit is kept here; QLineEdit's would cut the program's text.
    using QLineEdit::maxLength;
    using QLineEdit::setMaxLength;

    QColor m_crChangedText{74, 115, 132};
    QColor m_crChangedBk{219, 247, 220};
    QColor m_crInitialText{192, 97, 10};
    QColor m_crInitialBk{251, 244, 170};
    bool m_bChanged = false;
    int m_nLimitText = 0;
};
