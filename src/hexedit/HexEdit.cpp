#include "HexEdit.h"

#include "HexEditRules.h"

#include <QAction>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QDragLeaveEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QGuiApplication>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QKeySequence>
#include <QMenu>
#include <QMimeData>
#include <QMouseEvent>
#include <QPalette>
#include <QPointer>
#include <QStringView>

#include <algorithm>
#include <limits>

namespace {

constexpr char16_t kBackspace = 0x08;

std::u16string_view View(const QString& text)
{
    return std::u16string_view(QStringView(text).utf16(), static_cast<size_t>(text.size()));
}

QString FromU16(const std::u16string& text)
{
    return QString::fromStdU16String(text);
}

// The plain text on the clipboard; false when it holds none.
bool ReadClipboardText(QClipboard::Mode mode, QString& text)
{
    const QClipboard* clipboard = QGuiApplication::clipboard();
    const QMimeData* mime = clipboard ? clipboard->mimeData(mode) : nullptr;
    if (!mime || !mime->hasText())
        return false;
    text = mime->text();
    return true;
}

} // namespace

CHexEdit::CHexEdit(QWidget* parent)
    : CHexEdit(QString(), parent)
{
}

CHexEdit::CHexEdit(const QString& text, QWidget* parent)
    : QLineEdit(text, parent)
{
    ApplyColours();
    connect(this, &QLineEdit::textChanged, this, &CHexEdit::MarkChanged);
}

CHexEdit::~CHexEdit() = default;

void CHexEdit::SetValue(uint32_t value, bool hexadecimal, uint8_t widthCode)
{
    setText(FromU16(HexEditFormatValue(value, hexadecimal, widthCode)));
    // Setting the text counts as a change even when it equals the old one.
    MarkChanged();
}

CHexEdit::Selection CHexEdit::CurrentSelection() const
{
    if (hasSelectedText())
        return {selectionStart(), selectionEnd()};
    const int caret = cursorPosition();
    return {caret, caret};
}

void CHexEdit::SetLimitText(int limit)
{
    m_nLimitText = limit > 0 ? limit : 0;
}

qsizetype CHexEdit::RoomForInsert() const
{
    if (m_nLimitText <= 0)
        return std::numeric_limits<int>::max();
    const Selection selection = CurrentSelection();
    const qsizetype kept = text().size() - (selection.End - selection.Start);
    return std::max<qsizetype>(0, m_nLimitText - kept);
}

// Replaces the selection by as much of `inserted` as the limit leaves room for
// (an empty text just removes the selection), as a paste does.
void CHexEdit::InsertLimited(const QString& inserted)
{
    if (isReadOnly())
        return;
    if (inserted.isEmpty() && !hasSelectedText())
        return;
    insert(inserted.left(RoomForInsert()));
}

bool CHexEdit::IsPasteAllowed(const QString& text) const
{
    return IsPasteAllowedAt(text, CurrentSelection());
}

bool CHexEdit::IsPasteAllowedAt(const QString& pasted, Selection selection) const
{
    return HexEditIsPasteAllowed(View(text()), selection, View(pasted));
}

bool CHexEdit::IsLeadingZeroSelected() const
{
    return HexEditIsLeadingZeroSelected(View(text()), CurrentSelection());
}

bool CHexEdit::FilterCharacter(QChar& ch) const
{
    char16_t c = ch.unicode();
    if (!HexEditFilterChar(View(text()), CurrentSelection(), c))
        return false;
    ch = QChar(c);
    return true;
}

void CHexEdit::keyPressEvent(QKeyEvent* event)
{
    // Whatever the rules let through, a key never leaves the field holding what
    // they refuse: Qt's word deletion extends a selection from its anchor (so
    // Ctrl+Backspace can cut the "0" off its 'x'), and its undo/redo can leave
    // the caret past the end, where the next character lands after a blank.
    const QString before = text();
    const int anchor = selectionStart();
    const int selectionLength = static_cast<int>(selectedText().size());
    const int cursor = cursorPosition();
    FilterKeyPress(event);
    if (cursorPosition() > text().size())
        setCursorPosition(static_cast<int>(text().size()));
    if (text() != before && HexEditIsWellFormed(View(before)) && !HexEditIsWellFormed(View(text()))) {
        setText(before);
        if (selectionLength > 0)
            setSelection(anchor, selectionLength);
        else
            setCursorPosition(cursor);
    }
}

void CHexEdit::FilterKeyPress(QKeyEvent* event)
{
    // Undo and redo (Alt+Backspace among their keys) only restore earlier contents.
    if (event->matches(QKeySequence::Undo) || event->matches(QKeySequence::Redo)) {
        QLineEdit::keyPressEvent(event);
        return;
    }

    // Ctrl+X and Shift+Delete.
    if (event->matches(QKeySequence::Cut) && IsLeadingZeroSelected()) {
        event->accept();
        return;
    }

    // Ctrl+V and Shift+Insert.
    if (event->matches(QKeySequence::Paste)) {
        QString pasted;
        if (ReadClipboardText(QClipboard::Clipboard, pasted) && IsPasteAllowed(pasted))
            InsertLimited(pasted);
        event->accept();
        return;
    }

    if (event->key() == Qt::Key_Delete) {
        if (!HexEditAllowsDelete(View(text()), CurrentSelection())) {
            event->accept();
            return;
        }
        // Delete types no character (even though X11 gives it the text "\x7f").
        QLineEdit::keyPressEvent(event);
        return;
    }

    QString characters = event->text();
    const Qt::KeyboardModifiers modifiers = event->modifiers();
    if (event->key() == Qt::Key_Backspace) {
        characters = QString(QChar(kBackspace));
    } else if ((modifiers & Qt::ControlModifier) && !(modifiers & Qt::AltModifier)) {
        // With Ctrl held a letter key types its control code (Ctrl+H is a
        // Backspace) and any other key types nothing, whatever text the
        // platform attached to the event.
        const char16_t c = characters.size() == 1 ? characters.front().unicode() : char16_t(0);
        const auto lower = static_cast<char16_t>(c | 0x20);
        if (c != 0 && c < 0x20)
            characters = QString(QChar(c));
        else if (lower >= u'a' && lower <= u'z')
            characters = QString(QChar(static_cast<char16_t>(lower & 0x1F)));
        else
            characters.clear();
    }
    if (characters.isEmpty()) {
        QLineEdit::keyPressEvent(event);
        return;
    }
    if (characters.size() > 1) {
        TypeCharacters(characters, modifiers);
        event->accept();
        return;
    }

    QChar ch = characters.front();
    if (!FilterCharacter(ch) || (ch.unicode() >= 0x20 && RoomForInsert() < 1)) {
        event->accept();
        return;
    }
    if (ch == characters.front()) {
        QLineEdit::keyPressEvent(event);
        return;
    }
    QKeyEvent replaced(event->type(), event->key(), event->modifiers(), QString(ch), event->isAutoRepeat(),
                       static_cast<quint16>(event->count()));
    QLineEdit::keyPressEvent(&replaced);
    event->setAccepted(replaced.isAccepted());
}

// Runs each character through the keyboard filter as if it had been typed.
void CHexEdit::TypeCharacters(const QString& characters, Qt::KeyboardModifiers modifiers)
{
    for (const QChar ch : characters) {
        QKeyEvent typed(QEvent::KeyPress, 0, modifiers, QString(ch));
        keyPressEvent(&typed);
    }
}

void CHexEdit::inputMethodEvent(QInputMethodEvent* event)
{
    if (isReadOnly()) {
        QLineEdit::inputMethodEvent(event);
        return;
    }
    // A composition replaces the selection; it must not take the prefix's "0" alone.
    if (IsLeadingZeroSelected())
        deselect();
    if (event->commitString().isEmpty() && event->replacementLength() == 0) {
        QLineEdit::inputMethodEvent(event);
        return;
    }
    // Show the composition as the input method has it, but let into the text
    // only what the keyboard filter accepts. A commit that replaces text around
    // the caret is refused.
    QInputMethodEvent composing(event->preeditString(), event->attributes());
    QLineEdit::inputMethodEvent(&composing);
    if (event->replacementLength() == 0)
        TypeCharacters(event->commitString(), Qt::NoModifier);
    event->accept();
}

void CHexEdit::mouseReleaseEvent(QMouseEvent* event)
{
    const QClipboard* clipboard = QGuiApplication::clipboard();
    if (event->button() == Qt::MiddleButton && !isReadOnly() && clipboard && clipboard->supportsSelection()) {
        // Middle-button paste of the X11 selection at the caret, checked like any paste.
        deselect();
        QString pasted;
        if (ReadClipboardText(QClipboard::Selection, pasted) && IsPasteAllowed(pasted))
            InsertLimited(pasted);
        event->accept();
        return;
    }
    QLineEdit::mouseReleaseEvent(event);
}

bool CHexEdit::IsDropAllowed(const QDropEvent* event)
{
    const QMimeData* mime = event->mimeData();
    const QString dropped = mime ? mime->text() : QString();
    if (dropped.isNull())
        return true; // not text: the edit ignores it anyway
    if (event->source() == this)
        return false; // moving text inside the field could split the prefix
    // A drop replaces nothing; one that does not fit the limit whole is refused.
    if (m_nLimitText > 0 && text().size() + dropped.size() > m_nLimitText)
        return false;
    const int position = cursorPositionAt(event->position().toPoint());
    return IsPasteAllowedAt(dropped, {position, position});
}

void CHexEdit::dragMoveEvent(QDragMoveEvent* event)
{
    QLineEdit::dragMoveEvent(event);
    if (event->isAccepted() && !isReadOnly() && !IsDropAllowed(event))
        event->ignore();
}

void CHexEdit::dropEvent(QDropEvent* event)
{
    if (!isReadOnly() && !IsDropAllowed(event)) {
        event->ignore();
        // Hide the drop caret the drag showed.
        QDragLeaveEvent leave;
        QLineEdit::dragLeaveEvent(&leave);
        return;
    }
    QLineEdit::dropEvent(event);
}

bool CHexEdit::IsCommandEnabled(int command) const
{
    const QString current = text();
    QString pasted;
    HexEditMenuState state;
    state.Text = View(current);
    state.Selection = CurrentSelection();
    state.ReadOnly = isReadOnly();
    state.CanUndo = isUndoAvailable();
    // The clipboard is read only for the entry that needs it.
    if (command == WM_PASTE && !state.ReadOnly) {
        state.ClipboardHasText = ReadClipboardText(QClipboard::Clipboard, pasted);
        state.ClipboardText = View(pasted);
    }
    return HexEditIsCommandEnabled(command, state);
}

QMenu* CHexEdit::CreateContextMenu()
{
    auto* menu = new QMenu(this);
    const auto addCommand = [this, menu](const QString& caption, int command) {
        QAction* action = menu->addAction(caption);
        action->setData(command);
        action->setEnabled(IsCommandEnabled(command));
    };
    addCommand(tr("&Undo"), EM_UNDO);
    menu->addSeparator();
    addCommand(tr("Cu&t"), WM_CUT);
    addCommand(tr("&Copy"), WM_COPY);
    addCommand(tr("&Paste"), WM_PASTE);
    addCommand(tr("&Delete"), WM_CLEAR);
    menu->addSeparator();
    addCommand(tr("Select &All"), ID_HEXEDIT_SELECTALL);
    menu->addSeparator();
    addCommand(tr("Con&vert"), WM_HEXEDIT_CONVERT);
    return menu;
}

void CHexEdit::contextMenuEvent(QContextMenuEvent* event)
{
    event->accept();
    setFocus(Qt::PopupFocusReason);
    QPointer<CHexEdit> alive(this);
    QPointer<QMenu> menu = CreateContextMenu();
    const QAction* chosen = menu->exec(event->globalPos());
    if (!alive)
        return; // the field (and the menu with it) went away while the menu was open
    const bool hasCommand = chosen != nullptr;
    const int command = hasCommand ? chosen->data().toInt() : 0;
    delete menu.data();
    if (hasCommand)
        OnCommand(command);
}

bool CHexEdit::OnCommand(int id)
{
    const int command = id & 0xFFFF;
    switch (command) {
    case EM_UNDO:
    case WM_CUT:
    case WM_COPY:
    case WM_PASTE:
    case WM_CLEAR:
        NormalizeClipboardText();
        break;
    case ID_HEXEDIT_SELECTALL:
    case WM_HEXEDIT_CONVERT:
        break;
    default:
        return false;
    }

    // The clipboard or the field may have changed since the menu was built.
    if (!IsCommandEnabled(command))
        return true;

    switch (command) {
    case EM_UNDO:
        undo();
        break;
    case WM_CUT:
        cut();
        break;
    case WM_COPY:
        copy();
        break;
    case WM_PASTE: {
        QString pasted;
        if (ReadClipboardText(QClipboard::Clipboard, pasted))
            InsertLimited(pasted);
        break;
    }
    case WM_CLEAR:
        del();
        break;
    case ID_HEXEDIT_SELECTALL:
        selectAll();
        break;
    case WM_HEXEDIT_CONVERT:
        Convert();
        break;
    default:
        break;
    }
    return true;
}

void CHexEdit::NormalizeClipboardText()
{
    QClipboard* clipboard = QGuiApplication::clipboard();
    const QMimeData* mime = clipboard ? clipboard->mimeData() : nullptr;
    if (!mime || !mime->hasText())
        return;

    const QString original = mime->text();
    const QString normalized = FromU16(HexEditNormalizeText(View(original)));
    if (normalized == original)
        return;

    // Replace the plain text only; whatever else the clipboard holds stays.
    auto* replacement = new QMimeData;
    const QStringList formats = mime->formats();
    for (const QString& format : formats) {
        if (!format.startsWith(QLatin1String("text/plain")))
            replacement->setData(format, mime->data(format));
    }
    replacement->setText(normalized);
    clipboard->setMimeData(replacement);
}

void CHexEdit::Convert()
{
    std::u16string converted;
    if (!HexEditConvert(View(text()), m_bChanged, converted))
        return;
    setText(FromU16(converted));
    MarkChanged();
}

void CHexEdit::MarkChanged()
{
    if (m_bChanged)
        return;
    m_bChanged = true;
    ApplyColours();
}

void CHexEdit::ApplyColours()
{
    QPalette colours = palette();
    const QColor& textColour = m_bChanged ? m_crChangedText : m_crInitialText;
    const QColor& background = m_bChanged ? m_crChangedBk : m_crInitialBk;
    // A disabled field keeps the style's grey text.
    colours.setColor(QPalette::Active, QPalette::Text, textColour);
    colours.setColor(QPalette::Inactive, QPalette::Text, textColour);
    colours.setColor(QPalette::Base, background);
    setPalette(colours);
}
