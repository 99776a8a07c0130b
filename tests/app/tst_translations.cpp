/*
 * Checks translations from two sides: what installTranslations loads into the running application,
 * and whether the English .ts file covers the texts found in the sources. The button tests rely on
 * initTestCase having done the loading. The completeness test works on files instead: it runs the
 * update script on a copy and reads the result as XML.
 */
#include "app/translations.h"

#include "tests/support/testpaths.h"

#include <QApplication>
#include <QDir>
#include <QDomDocument>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QtTest>

// Qt's own texts in Russian once the program's start-up has loaded them, and
// an English translation that covers every text of the program.
class TranslationsTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        const QStringList loaded = tb::installTranslations();
        QVERIFY2(loaded.contains(QStringLiteral("qtbase_ru")), qPrintable(loaded.join(u' ')));
        // Loading again adds nothing.
        const qsizetype translators =
            QCoreApplication::instance()->findChildren<QTranslator*>().size();
        // Equal lists alone would not reveal a second set of translators, so the application's
        // QTranslator children are counted as well.
        QCOMPARE(tb::installTranslations(), loaded);
        QCOMPARE(QCoreApplication::instance()->findChildren<QTranslator*>().size(), translators);
    }

    void messageBoxButtons_data()
    {
        QTest::addColumn<QMessageBox::StandardButton>("button");
        QTest::addColumn<QString>("text");
        QTest::newRow("Yes") << QMessageBox::Yes << QStringLiteral("Да");
        QTest::newRow("No") << QMessageBox::No << QStringLiteral("Нет");
        QTest::newRow("Cancel") << QMessageBox::Cancel << QStringLiteral("Отмена");
        QTest::newRow("Save") << QMessageBox::Save << QStringLiteral("Сохранить");
    }

    void messageBoxButtons()
    {
        QFETCH(QMessageBox::StandardButton, button);
        QFETCH(QString, text);
        // button() returns null for a button the box was not given, so all four are requested
        // whatever the row. The box need not be shown for its texts to be set.
        QMessageBox box(QMessageBox::Question, QStringLiteral("Tembrel"), QStringLiteral("?"),
                        QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel |
                            QMessageBox::Save);
        QAbstractButton* shown = box.button(button);
        QVERIFY(shown);
        // The text may hold an ampersand marking the keyboard shortcut: "&Да" has to compare equal
        // to "Да".
        QCOMPARE(shown->text().remove(u'&'), text);
    }

    // The committed translation, brought up to date with the sources as the
    // script does it, has nothing unfinished: a new text without its English
    // fails here until the .ts is updated and translated.
    void englishTranslationIsComplete()
    {
        // The script gets a copy to update, which leaves the committed file as it is.
        const QString copy = QDir(tb::test::testRoot()).filePath(QStringLiteral("tembrel_en.ts"));
        QVERIFY(
            QFile::copy(QStringLiteral(TEMBREL_SOURCE_DIR "/translations/tembrel_en.ts"), copy));
        // QFile::copy carries the permissions over, so a read-only source tree would give a copy
        // that the script cannot write.
        QFile::setPermissions(copy, QFile::ReadOwner | QFile::WriteOwner);
        QProcess update;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("LUPDATE"), QStringLiteral(TST_LUPDATE));
        update.setProcessEnvironment(env);
        update.start(QStringLiteral(TEMBREL_SOURCE_DIR "/scripts/update-translations.sh"), {copy});
        QVERIFY(update.waitForFinished(120000));
        QVERIFY2(update.exitStatus() == QProcess::NormalExit && update.exitCode() == 0,
                 update.readAllStandardError().constData());

        QFile file(copy);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QDomDocument document;
        QVERIFY(document.setContent(&file));
        const QDomNodeList messages = document.elementsByTagName(QStringLiteral("message"));
        // Without a lower bound, a file with no messages would pass the loop below with nothing
        // unfinished.
        QVERIFY(messages.size() > 200);
        QStringList unfinished;
        for (int i = 0; i < messages.size(); ++i) {
            const QDomElement message = messages.at(i).toElement();
            const QDomElement translation =
                message.firstChildElement(QStringLiteral("translation"));
            // lupdate sets the type attribute on new texts and also on those gone from the
            // sources, so leftovers are reported too. A missing translation element has empty text
            // and is caught by the second condition.
            if (translation.hasAttribute(QStringLiteral("type")) || translation.text().isEmpty())
                unfinished << message.firstChildElement(QStringLiteral("source")).text();
        }
        QVERIFY2(unfinished.isEmpty(), qPrintable(unfinished.join(QLatin1Char('\n'))));
    }
};

QTEST_MAIN(TranslationsTest)
#include "tst_translations.moc"
