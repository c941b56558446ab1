/*
 * Reads and stores the one per-user byte through a new QSettings on each call, under the key
 * section/entry in the user scope. A missing or non-numeric value reads as 1. A write is synced at
 * once, so the status it returns tells whether the store was written.
 */
#include "AppSettings.h"

#include <QString>

// g_bIsAccessAll itself belongs to the dialog's logic (MainDialogLogic.cpp).

std::unique_ptr<QSettings> OpenUserSettings()
{
    return std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope,
                                       QString::fromLatin1(kCompanyKey),
                                       QString::fromLatin1(kApplicationName));
}

namespace {

QString EntryKey()
{
    return QStringLiteral("%1/%2").arg(QLatin1String(kSettingsSection), QLatin1String(kIsAccessAllEntry));
}

} // namespace

uint8_t ReadIsAccessAll()
{
    const std::unique_ptr<QSettings> settings = OpenUserSettings();
    const QVariant value = settings->value(EntryKey());
    bool ok = false;
    const qlonglong number = value.toLongLong(&ok);
    if (!value.isValid() || !ok)
        return 1;
    // Only the low byte is kept: 257 reads as 1, and -1 reads as 255.
    return static_cast<uint8_t>(static_cast<unsigned long long>(number) & 0xFF);
}

bool WriteIsAccessAll(uint8_t value)
{
    const std::unique_ptr<QSettings> settings = OpenUserSettings();
    settings->setValue(EntryKey(), static_cast<int>(value));
    settings->sync();
    return settings->status() == QSettings::NoError;
}
