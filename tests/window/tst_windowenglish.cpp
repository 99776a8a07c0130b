/*
 * Builds one window under an English locale and compares its texts with the expected English ones.
 * Setup installs the translations before the window exists, and the rig it creates is then shared
 * by the checks, which read widget properties and never start a recording. One check goes by a
 * table of known widgets, one sweeps the window and its descendants for Cyrillic letters and
 * clashing mnemonics, and the last looks at a button whose text comes from Qt itself.
 */
#include "app/translations.h"
#include "tests/window/windowrig.h"

#include <QAbstractButton>
#include <QMessageBox>

using namespace tb;
using namespace tb::test;

// The window on a desktop whose language is not Russian (the test runs with
// LANGUAGE=en and LANG=en_US.UTF-8): the program's English translation, and
// Qt's own texts untranslated, which are English.
class WindowEnglishTest : public QObject
{
    Q_OBJECT

    std::unique_ptr<WindowRig> rig;

private slots:
    void initTestCase()
    {
        initWindowTestProcess();
        QCOMPARE(QLocale::system().uiLanguages().value(0).left(2), QStringLiteral("en"));
        // Comparing the whole list shows that no second catalogue was reported, so Qt's own texts
        // stay as they are in its source.
        QCOMPARE(installTranslations(), QStringList{QStringLiteral("tembrel_en")});
        saveSettings(testSettings());
        // Built last: the texts the window takes while it is constructed need the translation in
        // place, and its settings must already be saved.
        rig = std::make_unique<WindowRig>(dataDirFor(QStringLiteral("english")));
    }

    void cleanupTestCase() { rig.reset(); }

    void idleTexts_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("property");
        QTest::addColumn<QString>("text");

        // The name serves twice, as the row's tag and as the object name to look up. The expected
        // text is read as UTF-8 because of characters such as ● and the long dash.
        const auto row = [](const char* name, const char* property, const char* text) {
            QTest::newRow(name) << QString::fromLatin1(name) << QByteArray(property)
                                << QString::fromUtf8(text);
        };
        row("record", "text", "●  Start recording");
        row("stop", "text", "Stop");
        row("openJournal", "text", "Journal");
        row("callTitle", "placeholderText", "Call title — may be left empty");
        row("recordingStatus", "text", "Ready to record");
        row("otherSideSource", "text", "Other side");
        row("settingsDialog", "windowTitle", "Recording settings");
        row("done", "text", "Done");
        row("journalWindow", "windowTitle", "Call journal — Tembrel");
        row("playbackPlay", "text", "Play");
    }

    void idleTexts()
    {
        QFETCH(QString, name);
        QFETCH(QByteArray, property);
        QFETCH(QString, text);
        // The search is recursive and follows QObject parents, so it also reaches the dialog and
        // the journal, which are windows of their own.
        const QObject* widget = rig->window->findChild<QObject*>(name);
        QVERIFY2(widget, qPrintable(name));
        QString shown = widget->property(property.constData()).toString();
        // The mnemonic marker is part of a button's text: "&Stop" has to compare equal to "Stop".
        if (property == "text")
            shown.remove(QLatin1Char('&'));
        QCOMPARE(shown, text);
    }

    // No Russian text is left on any widget of the program's windows, and
    // the English mnemonics do not collide.
    void nothingLeftInRussian()
    {
        // One Cyrillic letter is enough. Digits, spaces and punctuation belong to no particular
        // alphabet and do not count.
        const auto russian = [](const QString& text) {
            return std::any_of(text.cbegin(), text.cend(),
                               [](QChar c) { return c.script() == QChar::Script_Cyrillic; });
        };
        // As in Russian, every button of these windows has a mnemonic of its own.
        const QList<QWidget*> windows{
            rig->window.get(), rig->settingsDialog,
            rig->window->findChild<QWidget*>(QStringLiteral("journalWindow"))};
        // Kept per window, so the same letter may serve in two different windows.
        QHash<QWidget*, QHash<QKeySequence, QString>> taken;
        QList<QWidget*> widgets = rig->window->findChildren<QWidget*>();
        // findChildren returns descendants, not the object it is called on.
        widgets << rig->window.get();
        for (QWidget* widget : widgets) {
            for (const char* property :
                 {"text", "title", "windowTitle", "placeholderText", "toolTip", "accessibleName"}) {
                // A widget without the property gives an invalid variant, which becomes an empty
                // string and passes.
                const QString text = widget->property(property).toString();
                QVERIFY2(!russian(text),
                         qPrintable(widget->objectName() + QLatin1Char(' ') +
                                    QLatin1String(property) + QLatin1Char(' ') + text));
            }
            if (auto* button = qobject_cast<QAbstractButton*>(widget);
                button && !button->text().isEmpty() && windows.contains(button->window())) {
                // "&Stop" gives Alt+S; a text without a marker gives an empty sequence, which
                // fails the next check.
                const QKeySequence key = QKeySequence::mnemonic(button->text());
                QVERIFY2(!key.isEmpty(), qPrintable(button->text()));
                QHash<QKeySequence, QString>& inWindow = taken[button->window()];
                QVERIFY2(!inWindow.contains(key),
                         qPrintable(button->text() + QStringLiteral(" / ") + inWindow.value(key)));
                inWindow.insert(key, button->text());
            }
        }
    }

    void qtTextsInEnglish()
    {
        // The box is never shown. Its constructor already creates the standard buttons, and that
        // is enough to read their texts.
        QMessageBox box(QMessageBox::Question, QStringLiteral("Tembrel"), QStringLiteral("?"),
                        QMessageBox::Yes | QMessageBox::No);
        QCOMPARE(box.button(QMessageBox::Yes)->text().remove(u'&'), QStringLiteral("Yes"));
    }
};

QTEST_MAIN(WindowEnglishTest)
#include "tst_windowenglish.moc"
