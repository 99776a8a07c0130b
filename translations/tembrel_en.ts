<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en" sourcelanguage="ru">
<context>
    <name>tb::AfterCallCommand</name>
    <message>
        <source>Не удалось записать файлы для команды в %1</source>
        <translation>Could not write the command&apos;s files in %1</translation>
    </message>
    <message>
        <source>Не удалось запустить %1</source>
        <translation>Could not start %1</translation>
    </message>
</context>
<context>
    <name>tb::CallDetector</name>
    <message>
        <source>«%1» больше не записывает звук</source>
        <translation>“%1” no longer records sound</translation>
    </message>
    <message>
        <source>«%1» воспроизводит и записывает звук уже %2 с</source>
        <translation>“%1” has been playing and recording sound for %2 s</translation>
    </message>
</context>
<context>
    <name>tb::Chapters</name>
    <message>
        <source>Отметка %1</source>
        <translation>Marker %1</translation>
    </message>
</context>
<context>
    <name>tb::Diagnostics</name>
    <message>
        <source>процесс завершился с кодом %1</source>
        <translation>the process exited with code %1</translation>
    </message>
    <message>
        <source>процесс принудительно остановлен (сигнал %1, SIGKILL)</source>
        <translation>the process was killed (signal %1, SIGKILL)</translation>
    </message>
    <message>
        <source>процесс остановлен по запросу (сигнал %1, SIGTERM)</source>
        <translation>the process was stopped on request (signal %1, SIGTERM)</translation>
    </message>
    <message>
        <source>процесс аварийно завершился (сигнал %1)</source>
        <translation>the process crashed (signal %1)</translation>
    </message>
    <message>
        <source>процесс остановлен сигналом %1</source>
        <translation>the process was stopped by signal %1</translation>
    </message>
</context>
<context>
    <name>tb::Encoder</name>
    <message>
        <source>Не найден поставляемый с приложением FFmpeg</source>
        <translation>The FFmpeg shipped with the application was not found</translation>
    </message>
    <message>
        <source>Кодировщик не работает: </source>
        <translation>The encoder is not working: </translation>
    </message>
    <message>
        <source>Кодировщик не успевает сохранять аудио</source>
        <translation>The encoder cannot keep up with saving the audio</translation>
    </message>
    <message>
        <source>Превышено время завершения кодирования</source>
        <translation>Finishing the encoding took too long</translation>
    </message>
    <message>
        <source>Не удалось сохранить запись на диск: </source>
        <translation>Could not save the recording to disk: </translation>
    </message>
    <message>
        <source>Кодировщик остановился (%1): %2</source>
        <translation>The encoder stopped (%1): %2</translation>
    </message>
</context>
<context>
    <name>tb::ExportJob</name>
    <message>
        <source>Нельзя заменить исходную запись экспортом</source>
        <translation>An export cannot replace the original recording</translation>
    </message>
    <message>
        <source>FFmpeg не найден</source>
        <translation>FFmpeg not found</translation>
    </message>
    <message>
        <source>Экспорт отменён</source>
        <translation>Export cancelled</translation>
    </message>
    <message>
        <source>Не удалось преобразовать аудио: </source>
        <translation>Could not convert the audio: </translation>
    </message>
    <message>
        <source>Ошибка копирования аудио</source>
        <translation>Error copying the audio</translation>
    </message>
    <message>
        <source>Аудио экспортировано</source>
        <translation>Audio exported</translation>
    </message>
</context>
<context>
    <name>tb::JournalModel</name>
    <message>
        <source>Название</source>
        <translation>Title</translation>
    </message>
    <message>
        <source>Начало созвона</source>
        <translation>Call started</translation>
    </message>
    <message>
        <source>Окончание</source>
        <translation>Ended</translation>
    </message>
    <message>
        <source>Длительность</source>
        <translation>Duration</translation>
    </message>
    <message>
        <source>Формат</source>
        <translation>Format</translation>
    </message>
    <message>
        <source>Состояние</source>
        <translation>Status</translation>
    </message>
    <message>
        <source>Готово</source>
        <translation>Ready</translation>
    </message>
    <message>
        <source>Запись</source>
        <translation>Recording</translation>
    </message>
    <message>
        <source>Пауза</source>
        <translation>Paused</translation>
    </message>
    <message>
        <source>Нуждается в восстановлении</source>
        <translation>Needs recovery</translation>
    </message>
    <message>
        <source>Ошибка</source>
        <translation>Error</translation>
    </message>
    <message>
        <source>Подготовка</source>
        <translation>Preparing</translation>
    </message>
    <message>
        <source>Готово — звук не записан</source>
        <translation>Ready — no sound recorded</translation>
    </message>
</context>
<context>
    <name>tb::JournalWindow</name>
    <message>
        <source>Журнал созвонов — Tembrel</source>
        <translation>Call journal — Tembrel</translation>
    </message>
    <message>
        <source>Библиотека созвонов</source>
        <translation>Call library</translation>
    </message>
    <message>
        <source>Поиск по названию</source>
        <translation>Search by title</translation>
    </message>
    <message>
        <source>&amp;Дата</source>
        <translation>&amp;Date</translation>
    </message>
    <message>
        <source>Выберите созвон для просмотра времени, файла и переключений источников</source>
        <translation>Select a call to see its times, file and source changes</translation>
    </message>
    <message>
        <source>&amp;Экспорт аудио…</source>
        <translation>&amp;Export audio…</translation>
    </message>
    <message>
        <source>&amp;Восстановить</source>
        <translation>&amp;Recover</translation>
    </message>
    <message>
        <source>Пере&amp;именовать</source>
        <translation>Re&amp;name</translation>
    </message>
    <message>
        <source>&amp;Открыть папку</source>
        <translation>&amp;Open folder</translation>
    </message>
    <message>
        <source>&amp;Удалить</source>
        <translation>De&amp;lete</translation>
    </message>
    <message>
        <source>От&amp;менить экспорт</source>
        <translation>&amp;Cancel export</translation>
    </message>
    <message>
        <source>Открыть папку</source>
        <translation>Open folder</translation>
    </message>
    <message>
        <source>Не удалось открыть папку %1: в системе не задана программа для просмотра папок.</source>
        <translation>Could not open the folder %1: the system has no program set for browsing folders.</translation>
    </message>
    <message>
        <source>Название созвона</source>
        <translation>Call title</translation>
    </message>
    <message>
        <source>Название</source>
        <translation>Title</translation>
    </message>
    <message>
        <source>Удалить запись</source>
        <translation>Delete recording</translation>
    </message>
    <message>
        <source>Удалить «%1» и её аудиофайл?</source>
        <translation>Delete “%1” and its audio file?</translation>
    </message>
    <message>
        <source>Не удалось удалить аудиофайл</source>
        <translation>Could not delete the audio file</translation>
    </message>
    <message>
        <source>Файл восстановления уже существует. Экспортируйте запись под другим именем.</source>
        <translation>The recovery file already exists. Export the recording under another name.</translation>
    </message>
    <message>
        <source>Экспорт аудиозаписи</source>
        <translation>Export audio recording</translation>
    </message>
    <message>
        <source>Заменить файл?</source>
        <translation>Replace the file?</translation>
    </message>
    <message>
        <source>Файл уже существует. Заменить его?</source>
        <translation>The file already exists. Replace it?</translation>
    </message>
    <message>
        <source>Нельзя заменить файл идущей записи</source>
        <translation>The file of the recording in progress cannot be replaced</translation>
    </message>
    <message>
        <source> (резерв)</source>
        <translation> (fallback)</translation>
    </message>
    <message>
        <source>Микрофон: </source>
        <translation>Microphone: </translation>
    </message>
    <message>
        <source>Источник: </source>
        <translation>Source: </translation>
    </message>
    <message>
        <source>Пауза</source>
        <translation>Pause</translation>
    </message>
    <message>
        <source>Продолжение записи</source>
        <translation>Recording resumed</translation>
    </message>
    <message>
        <source>Ошибка</source>
        <translation>Error</translation>
    </message>
    <message>
        <source>Ошибка: </source>
        <translation>Error: </translation>
    </message>
    <message>
        <source>Восстановлена из файла </source>
        <translation>Recovered from the file </translation>
    </message>
    <message>
        <source>Начало: %1   Окончание: %2
Файл: %3</source>
        <translation>Start: %1   End: %2
File: %3</translation>
    </message>
    <message>
        <source>
Компрессор: </source>
        <translation>
Compressor: </translation>
    </message>
    <message>
        <source>включён</source>
        <translation>on</translation>
    </message>
    <message>
        <source>выключен</source>
        <translation>off</translation>
    </message>
    <message>
        <source>
Звук не записан: за весь созвон не поступило звука ни от микрофона, ни от собеседника</source>
        <translation>
No sound recorded: neither the microphone nor the other side sent any sound during the whole call</translation>
    </message>
    <message>
        <source>
Ошибка: </source>
        <translation>
Error: </translation>
    </message>
    <message>
        <source>Остановлена автоматически: </source>
        <translation>Stopped automatically: </translation>
    </message>
    <message>
        <source>Начата автоматически: </source>
        <translation>Started automatically: </translation>
    </message>
    <message>
        <source>Команда после записи выполнена</source>
        <translation>The after-call command ran</translation>
    </message>
    <message>
        <source>Команда после записи завершилась с кодом %1</source>
        <translation>The after-call command exited with code %1</translation>
    </message>
    <message>
        <source>Обе стороны раздельно (стерео)</source>
        <translation>Both sides apart (stereo)</translation>
    </message>
    <message>
        <source>Отметка </source>
        <translation>Marker </translation>
    </message>
    <message>
        <source>
Стороны раздельно: </source>
        <translation>
Sides apart: </translation>
    </message>
    <message>
        <source>
Стороны раздельно: файл не найден</source>
        <translation>
Sides apart: file not found</translation>
    </message>
    <message>
        <source>Отметки созвона; щелчок — перейти к отметке</source>
        <translation>The call&apos;s markers; click one to go to it</translation>
    </message>
    <message>
        <source>&amp;Назвать отметку…</source>
        <translation>Name the &amp;marker…</translation>
    </message>
    <message>
        <source>Убрать отме&amp;тку</source>
        <translation>Remo&amp;ve marker</translation>
    </message>
    <message>
        <source>Отметка %1</source>
        <translation>Marker %1</translation>
    </message>
    <message>
        <source>Текст отметки</source>
        <translation>Marker text</translation>
    </message>
    <message>
        <source>Запись восстановлена, но стороны раздельно — нет: %1</source>
        <translation>The recording was recovered, but not its sides apart: %1</translation>
    </message>
    <message>
        <source>
Подавление эха динамиков: </source>
        <translation>
Speaker echo cancellation: </translation>
    </message>
    <message>
        <source>включено</source>
        <translation>on</translation>
    </message>
    <message>
        <source>выключено</source>
        <translation>off</translation>
    </message>
    <message>
        <source>
Подавление шума: </source>
        <translation>
Noise suppression: </translation>
    </message>
</context>
<context>
    <name>tb::LevelMeter</name>
    <message>
        <source>ниже </source>
        <translation>below </translation>
    </message>
    <message>
        <source> дБ</source>
        <translation> dB</translation>
    </message>
    <message>
        <source>, перегрузка</source>
        <translation>, clipping</translation>
    </message>
</context>
<context>
    <name>tb::Library</name>
    <message>
        <source>Файл не является библиотекой Tembrel</source>
        <translation>The file is not a Tembrel library</translation>
    </message>
    <message>
        <source>Библиотека создана более новой версией Tembrel</source>
        <translation>The library was created by a newer version of Tembrel</translation>
    </message>
</context>
<context>
    <name>tb::LibraryRepair</name>
    <message>
        <source>не удалось переименовать %1</source>
        <translation>could not rename %1</translation>
    </message>
    <message>
        <source>Тембрел — </source>
        <translation>Tembrel — </translation>
    </message>
    <message>
        <source>Библиотека записей повреждена, и её не удалось отложить: </source>
        <translation>The recordings library is damaged and could not be set aside: </translation>
    </message>
    <message>
        <source>Библиотека записей повреждена (%1). Повреждённый файл сохранён как «%2».</source>
        <translation>The recordings library is damaged (%1). The damaged file was kept as “%2”.</translation>
    </message>
    <message>
        <source>

Есть исправная резервная копия библиотеки от %1. Восстановить библиотеку из неё? Записи, которых в копии нет, будут добавлены по файлам из папки «%2».

«Нет» — собрать список записей заново только по файлам в папке, без прежних названий и журналов событий.</source>
        <translation>

There is a sound backup of the library from %1. Restore the library from it? Recordings missing from the backup will be added from the files in the folder “%2”.

“No” rebuilds the list of recordings from the files in the folder only, without the former titles and event journals.</translation>
    </message>
    <message>
        <source>Не удалось восстановить резервную копию библиотеки: </source>
        <translation>Could not restore the library backup: </translation>
    </message>
    <message>
        <source>

Список записей собран заново по файлам из папки «%1», найдено записей: %2. Прежние названия и журналы событий восстановить не удалось.</source>
        <translation>

The list of recordings was rebuilt from the files in the folder “%1”, recordings found: %2. The former titles and event journals could not be restored.</translation>
    </message>
</context>
<context>
    <name>tb::LibraryWriter</name>
    <message>
        <source>Не удаётся сохранить сведения о записи в библиотеку: %1. Запись продолжается, сведения будут сохранены, как только библиотека снова станет доступна.</source>
        <translation>The recording&apos;s details cannot be saved to the library: %1. Recording goes on; the details will be saved as soon as the library is available again.</translation>
    </message>
    <message>
        <source>на диске библиотеки закончилось место</source>
        <translation>the library&apos;s disk is full</translation>
    </message>
    <message>
        <source>каталог библиотеки недоступен для записи</source>
        <translation>the library folder cannot be written to</translation>
    </message>
    <message>
        <source>библиотека занята другой программой</source>
        <translation>another program is using the library</translation>
    </message>
    <message>
        <source>ошибка записи на диск (%1)</source>
        <translation>disk write error (%1)</translation>
    </message>
</context>
<context>
    <name>tb::Notifier</name>
    <message>
        <source>Открыть</source>
        <translation>Open</translation>
    </message>
    <message>
        <source>Запись сохранена</source>
        <translation>Recording saved</translation>
    </message>
    <message>
        <source>Запись не удалась</source>
        <translation>Recording failed</translation>
    </message>
    <message>
        <source>Экспорт завершён</source>
        <translation>Export finished</translation>
    </message>
    <message>
        <source>Восстановить</source>
        <translation>Recover</translation>
    </message>
    <message>
        <source>Найдены прерванные записи</source>
        <translation>Interrupted recordings found</translation>
    </message>
    <message>
        <source>Прерванных записей: %1. Их можно восстановить в журнале.</source>
        <translation>Interrupted recordings: %1. They can be recovered in the journal.</translation>
    </message>
    <message>
        <source>Остановить</source>
        <translation>Stop</translation>
    </message>
    <message>
        <source>Запись созвона началась автоматически</source>
        <translation>Call recording started automatically</translation>
    </message>
    <message>
        <source>Tembrel записывает созвон в «%1».</source>
        <translation>Tembrel is recording the call in “%1”.</translation>
    </message>
</context>
<context>
    <name>tb::PeaksFile</name>
    <message>
        <source>Не удалось записать файл пиков: %1</source>
        <translation>Could not write the peaks file: %1</translation>
    </message>
    <message>
        <source>Не удалось создать файл пиков: %1</source>
        <translation>Could not create the peaks file: %1</translation>
    </message>
    <message>
        <source>Файл пиков пуст</source>
        <translation>The peaks file is empty</translation>
    </message>
</context>
<context>
    <name>tb::PlaybackPanel</name>
    <message>
        <source>−&amp;10 с</source>
        <translation>−&amp;10 s</translation>
    </message>
    <message>
        <source>Перемотать на 10 секунд назад</source>
        <translation>Rewind 10 seconds</translation>
    </message>
    <message>
        <source>&amp;Плей</source>
        <translation>&amp;Play</translation>
    </message>
    <message>
        <source>П&amp;ауза</source>
        <translation>P&amp;ause</translation>
    </message>
    <message>
        <source>+10 &amp;с</source>
        <translation>+10 &amp;s</translation>
    </message>
    <message>
        <source>Перемотать на 10 секунд вперёд</source>
        <translation>Forward 10 seconds</translation>
    </message>
    <message>
        <source>Не удалось воспроизвести: </source>
        <translation>Could not play: </translation>
    </message>
</context>
<context>
    <name>tb::PulseBackend</name>
    <message>
        <source>Созвон</source>
        <translation>Call</translation>
    </message>
    <message>
        <source>Микрофон</source>
        <translation>Microphone</translation>
    </message>
    <message>
        <source>Нет связи с аудиосервером — ожидаем подключения</source>
        <translation>No connection to the sound server — waiting for it</translation>
    </message>
    <message>
        <source>Не удалось открыть выходное аудиоустройство</source>
        <translation>Could not open the output audio device</translation>
    </message>
    <message>
        <source>У приложения пока нет аудиопотоков</source>
        <translation>The application has no audio streams yet</translation>
    </message>
    <message>
        <source>Не удалось открыть микрофон</source>
        <translation>Could not open the microphone</translation>
    </message>
    <message>
        <source>сервер закрыл поток записи</source>
        <translation>the server closed the recording stream</translation>
    </message>
    <message>
        <source>устройство отключилось</source>
        <translation>the device was disconnected</translation>
    </message>
    <message>
        <source>устройство подключено заново</source>
        <translation>the device was connected again</translation>
    </message>
    <message>
        <source>источник приостановлен сервером</source>
        <translation>the server suspended the source</translation>
    </message>
    <message>
        <source>источник снова передаёт звук</source>
        <translation>the source sends sound again</translation>
    </message>
    <message>
        <source>поток записи перестал передавать звук</source>
        <translation>the record stream stopped passing sound</translation>
    </message>
</context>
<context>
    <name>tb::RecorderWorker</name>
    <message>
        <source>Не удалось создать преобразователь частоты</source>
        <translation>Could not create the sample rate converter</translation>
    </message>
    <message>
        <source>Ошибка преобразования аудио</source>
        <translation>Audio conversion error</translation>
    </message>
    <message>
        <source>Нет связи с аудиосервером — ожидаем подключения</source>
        <translation>No connection to the sound server — waiting for it</translation>
    </message>
    <message>
        <source>Микрофон отключился — выбираем доступный микрофон</source>
        <translation>The microphone was disconnected — choosing an available one</translation>
    </message>
    <message>
        <source>Микрофон недоступен — ожидаем подключения</source>
        <translation>The microphone is unavailable — waiting for it</translation>
    </message>
    <message>
        <source>Не удалось открыть микрофон</source>
        <translation>Could not open the microphone</translation>
    </message>
    <message>
        <source>Звук не поступает ни от микрофона, ни от собеседника</source>
        <translation>No sound from the microphone or the other side</translation>
    </message>
    <message>
        <source>Запись пуста: ни микрофон, ни собеседник не передали звука</source>
        <translation>The recording is empty: neither the microphone nor the other side sent any sound</translation>
    </message>
    <message>
        <source>микрофон</source>
        <translation>microphone</translation>
    </message>
    <message>
        <source>собеседник</source>
        <translation>other side</translation>
    </message>
    <message>
        <source>Пропуск звука (%1): %2 с записаны тишиной</source>
        <translation>Sound gap (%1): %2 s recorded as silence</translation>
    </message>
    <message>
        <source>Микрофон: </source>
        <translation>Microphone: </translation>
    </message>
    <message>
        <source>Источник: </source>
        <translation>Source: </translation>
    </message>
    <message>
        <source>На диске закончилось свободное место</source>
        <translation>The disk is full</translation>
    </message>
    <message>
        <source>Обработка звука отстала более чем на 4 секунды</source>
        <translation>Sound processing fell more than 4 seconds behind</translation>
    </message>
    <message>
        <source>Не удалось завершить файл</source>
        <translation>Could not finish the file</translation>
    </message>
    <message>
        <source>Не удалось завершить сохранение файла</source>
        <translation>Could not finish saving the file</translation>
    </message>
    <message>
        <source>Ожидаем аудиопоток выбранного приложения</source>
        <translation>Waiting for an audio stream of the chosen application</translation>
    </message>
    <message>
        <source>Нет устройства вывода — ожидаем подключения</source>
        <translation>No output device — waiting for it</translation>
    </message>
    <message>
        <source>Системное устройство: </source>
        <translation>System device: </translation>
    </message>
    <message>
        <source>Не удалось сохранить стороны раздельно: %1</source>
        <translation>Could not save the sides apart: %1</translation>
    </message>
    <message>
        <source>Не удалось включить подавление эха и шума</source>
        <translation>Could not turn on echo and noise suppression</translation>
    </message>
</context>
<context>
    <name>tb::RecordingPanel</name>
    <message>
        <source>&amp;Журнал</source>
        <translation>&amp;Journal</translation>
    </message>
    <message>
        <source>&amp;Настройки</source>
        <translation>&amp;Settings</translation>
    </message>
    <message>
        <source>Созвон</source>
        <translation>Call</translation>
    </message>
    <message>
        <source>Название созвона — можно оставить пустым</source>
        <translation>Call title — may be left empty</translation>
    </message>
    <message>
        <source>●  Начать &amp;запись</source>
        <translation>●  Start &amp;recording</translation>
    </message>
    <message>
        <source>&amp;Остановить</source>
        <translation>S&amp;top</translation>
    </message>
    <message>
        <source>Готов к записи</source>
        <translation>Ready to record</translation>
    </message>
    <message>
        <source>Микрофон</source>
        <translation>Microphone</translation>
    </message>
    <message>
        <source>Звук собеседников</source>
        <translation>Other side</translation>
    </message>
    <message>
        <source>Подготовка…</source>
        <translation>Getting ready…</translation>
    </message>
    <message>
        <source>● Записываем</source>
        <translation>● Recording</translation>
    </message>
    <message>
        <source>На паузе</source>
        <translation>Paused</translation>
    </message>
    <message>
        <source>Сохраняем…</source>
        <translation>Saving…</translation>
    </message>
    <message>
        <source>Запись завершена с ошибкой</source>
        <translation>The recording ended with an error</translation>
    </message>
    <message>
        <source>Сохранено: </source>
        <translation>Saved: </translation>
    </message>
    <message>
        <source>&amp;Пауза</source>
        <translation>&amp;Pause</translation>
    </message>
    <message>
        <source>&amp;Продолжить</source>
        <translation>Res&amp;ume</translation>
    </message>
    <message>
        <source>От&amp;метка</source>
        <translation>&amp;Mark</translation>
    </message>
    <message>
        <source>Отметить этот момент записи (Ctrl+M)</source>
        <translation>Mark this moment of the recording (Ctrl+M)</translation>
    </message>
</context>
<context>
    <name>tb::RemoteCommand</name>
    <message>
        <source>Начать запись в запущенном Tembrel</source>
        <translation>Start recording in the running Tembrel</translation>
    </message>
    <message>
        <source>Остановить запись</source>
        <translation>Stop recording</translation>
    </message>
    <message>
        <source>Приостановить запись</source>
        <translation>Pause recording</translation>
    </message>
    <message>
        <source>Продолжить запись</source>
        <translation>Resume recording</translation>
    </message>
    <message>
        <source>Начать или остановить запись</source>
        <translation>Start or stop recording</translation>
    </message>
    <message>
        <source>Поставить отметку в записи (текст отметки — следом)</source>
        <translation>Put a marker into the recording (the marker text follows)</translation>
    </message>
    <message>
        <source>Укажите одну команду управления, а не несколько</source>
        <translation>Give one control command, not several</translation>
    </message>
    <message>
        <source>Tembrel не запущен: сеансовая шина D-Bus недоступна</source>
        <translation>Tembrel is not running: the D-Bus session bus is unavailable</translation>
    </message>
    <message>
        <source>Tembrel не запущен</source>
        <translation>Tembrel is not running</translation>
    </message>
    <message>
        <source>Tembrel не отвечает</source>
        <translation>Tembrel is not responding</translation>
    </message>
</context>
<context>
    <name>tb::RemoteControl</name>
    <message>
        <source>Сеансовая шина D-Bus недоступна</source>
        <translation>The D-Bus session bus is unavailable</translation>
    </message>
    <message>
        <source>Не удалось опубликовать управление на шине D-Bus</source>
        <translation>Could not publish the control on the D-Bus bus</translation>
    </message>
    <message>
        <source>Управлением на шине D-Bus уже владеет другой экземпляр Tembrel</source>
        <translation>Another instance of Tembrel already owns the control on the D-Bus bus</translation>
    </message>
    <message>
        <source>Сейчас ничего не записывается</source>
        <translation>Nothing is being recorded</translation>
    </message>
</context>
<context>
    <name>tb::SettingsDialog</name>
    <message>
        <source>Настройки записи</source>
        <translation>Recording settings</translation>
    </message>
    <message>
        <source>&amp;Готово</source>
        <translation>&amp;Done</translation>
    </message>
    <message>
        <source>Источники и сохранение</source>
        <translation>Sources and saving</translation>
    </message>
    <message>
        <source>Системное устройство вывода</source>
        <translation>System output device</translation>
    </message>
    <message>
        <source>Выбранная звуковая карта</source>
        <translation>Chosen sound card</translation>
    </message>
    <message>
        <source>Выбранное приложение</source>
        <translation>Chosen application</translation>
    </message>
    <message>
        <source>Источник собеседников</source>
        <translation>Other side source</translation>
    </message>
    <message>
        <source>Устройство / приложение</source>
        <translation>Device / application</translation>
    </message>
    <message>
        <source>&amp;Добавлять микрофон в запись</source>
        <translation>&amp;Add the microphone to the recording</translation>
    </message>
    <message>
        <source>Микрофон</source>
        <translation>Microphone</translation>
    </message>
    <message>
        <source>&amp;Компрессор — тихие голоса громче</source>
        <translation>&amp;Compressor — quiet voices louder</translation>
    </message>
    <message>
        <source>Выравнивает громкость микрофона и собеседников и ограничивает пики записи</source>
        <translation>Evens out the loudness of the microphone and the other side and limits the peaks of the recording</translation>
    </message>
    <message>
        <source>Opus — 64 кбит/с (по умолчанию)</source>
        <translation>Opus — 64 kbit/s (default)</translation>
    </message>
    <message>
        <source>MP3 — 128 кбит/с</source>
        <translation>MP3 — 128 kbit/s</translation>
    </message>
    <message>
        <source>WAV — PCM 16 бит</source>
        <translation>WAV — PCM 16 bit</translation>
    </message>
    <message>
        <source>Формат записи</source>
        <translation>Recording format</translation>
    </message>
    <message>
        <source>&amp;Выбрать…</source>
        <translation>C&amp;hoose…</translation>
    </message>
    <message>
        <source>Папка записей</source>
        <translation>Recordings folder</translation>
    </message>
    <message>
        <source>При отключении выбранной карты используем системную, затем автоматически возвращаемся.
Режим приложения записывает приложение целиком, включая вкладки браузера.</source>
        <translation>When the chosen card is unplugged the system one is used, and recording returns to the card by itself.
Application mode records the whole application, browser tabs included.</translation>
    </message>
    <message>
        <source>Обновления</source>
        <translation>Updates</translation>
    </message>
    <message>
        <source>Проверять обновления при &amp;запуске</source>
        <translation>Check for updates at &amp;start</translation>
    </message>
    <message>
        <source>&amp;Проверить обновления</source>
        <translation>Check for &amp;updates</translation>
    </message>
    <message>
        <source>Окно</source>
        <translation>Window</translation>
    </message>
    <message>
        <source>Сворачивать в &amp;трей при закрытии во время записи</source>
        <translation>Hide to the &amp;tray when closed during a recording</translation>
    </message>
    <message>
        <source>Системное устройство</source>
        <translation>System device</translation>
    </message>
    <message>
        <source>Не подключено: </source>
        <translation>Not connected: </translation>
    </message>
    <message>
        <source>Системный микрофон (по умолчанию)</source>
        <translation>System microphone (default)</translation>
    </message>
    <message>
        <source>Не подключено: выбранный микрофон</source>
        <translation>Not connected: the chosen microphone</translation>
    </message>
    <message>
        <source>Созвоны</source>
        <translation>Calls</translation>
    </message>
    <message>
        <source>Записывать созвоны &amp;автоматически</source>
        <translation>Record calls auto&amp;matically</translation>
    </message>
    <message>
        <source>Запись начинается, когда приложение одновременно воспроизводит звук и записывает микрофон, и заканчивается, когда оно перестаёт записывать</source>
        <translation>Recording starts when an application plays sound and records the microphone at the same time, and ends when it stops recording</translation>
    </message>
    <message>
        <source>Приложения</source>
        <translation>Applications</translation>
    </message>
    <message>
        <source>Запускается после каждой сохранённой записи, без оболочки: %f — файл, %t — название, %d — длительность в секундах, %j — JSON-файл с записью и её событиями</source>
        <translation>Runs after every saved recording, without a shell: %f — the file, %t — the title, %d — the duration in seconds, %j — a JSON file with the recording and its events</translation>
    </message>
    <message>
        <source>например: cp %f /mnt/calls/</source>
        <translation>for example: cp %f /mnt/calls/</translation>
    </message>
    <message>
        <source>После записи выполнить</source>
        <translation>After a recording, run</translation>
    </message>
    <message>
        <source>любое приложение</source>
        <translation>any application</translation>
    </message>
    <message>
        <source>Не запущено: %1</source>
        <translation>Not running: %1</translation>
    </message>
    <message>
        <source>Запись</source>
        <translation>Recording</translation>
    </message>
    <message>
        <source>Сохранять &amp;стороны раздельно</source>
        <translation>Save the s&amp;ides apart</translation>
    </message>
    <message>
        <source>Рядом с записью — файл «.tracks»: микрофон слева, собеседник справа, без компрессора</source>
        <translation>A “.tracks” file beside the recording: the microphone on the left, the other side on the right, without the compressor</translation>
    </message>
    <message>
        <source>Подавлять &amp;эхо динамиков</source>
        <translation>Cancel speaker &amp;echo</translation>
    </message>
    <message>
        <source>Убирает из микрофона собеседника, услышанного из динамиков, — без наушников он не звучит в записи дважды</source>
        <translation>Removes from the microphone the other side heard from the speakers, so that without a headset they are not recorded twice</translation>
    </message>
    <message>
        <source>Подавлять &amp;шум</source>
        <translation>Suppress &amp;noise</translation>
    </message>
    <message>
        <source>Приглушает в микрофоне ровный фоновый шум: вентилятор, гул</source>
        <translation>Softens steady background noise in the microphone: a fan, a hum</translation>
    </message>
</context>
<context>
    <name>tb::Startup</name>
    <message>
        <source>Запись созвонов и локальная библиотека аудио</source>
        <translation>Call recording and a local audio library</translation>
    </message>
    <message>
        <source>Каталог библиотеки и служебных данных</source>
        <translation>Folder of the library and the program data</translation>
    </message>
    <message>
        <source>Открыть окно и завершиться через 2 секунды</source>
        <translation>Open the window and quit after 2 seconds</translation>
    </message>
    <message>
        <source>Вывести доступные источники звука</source>
        <translation>List the available sound sources</translation>
    </message>
    <message>
        <source>Не удалось создать каталог библиотеки</source>
        <translation>Could not create the library folder</translation>
    </message>
    <message>
        <source>Приложение уже использует эту библиотеку</source>
        <translation>The application already uses this library</translation>
    </message>
    <message>
        <source>Каталог библиотеки недоступен для записи</source>
        <translation>The library folder is not writable</translation>
    </message>
</context>
<context>
    <name>tb::TextHelpers</name>
    <message>
        <source>Созвон</source>
        <translation>Call</translation>
    </message>
</context>
<context>
    <name>tb::TrayIcon</name>
    <message>
        <source>&amp;Начать запись</source>
        <translation>&amp;Start recording</translation>
    </message>
    <message>
        <source>&amp;Остановить</source>
        <translation>S&amp;top</translation>
    </message>
    <message>
        <source>&amp;Журнал</source>
        <translation>&amp;Journal</translation>
    </message>
    <message>
        <source>&amp;Выход</source>
        <translation>&amp;Quit</translation>
    </message>
    <message>
        <source> (пауза)</source>
        <translation> (paused)</translation>
    </message>
    <message>
        <source> — готов к записи</source>
        <translation> — ready to record</translation>
    </message>
    <message>
        <source>&amp;Пауза</source>
        <translation>&amp;Pause</translation>
    </message>
    <message>
        <source>&amp;Продолжить</source>
        <translation>Res&amp;ume</translation>
    </message>
</context>
<context>
    <name>tb::UpdateClient</name>
    <message>
        <source>Не удалось проверить обновления: </source>
        <translation>Could not check for updates: </translation>
    </message>
    <message>
        <source>Не удалось проверить обновления: сервер не передал список обновлений за %1 с</source>
        <translation>Could not check for updates: the server did not send the list of updates within %1 s</translation>
    </message>
    <message>
        <source>Пакет обновления не загрузился за %1 с: сервер передаёт данные слишком медленно. Повторите загрузку позже.</source>
        <translation>The update package did not download within %1 s: the server sends data too slowly. Try the download again later.</translation>
    </message>
    <message>
        <source>Подпись списка обновлений недействительна</source>
        <translation>The signature of the list of updates is invalid</translation>
    </message>
    <message>
        <source>Неизвестный формат списка обновлений</source>
        <translation>Unknown format of the list of updates</translation>
    </message>
    <message>
        <source>Неизвестная установленная версия</source>
        <translation>Unknown installed version</translation>
    </message>
    <message>
        <source>Повреждён список версий</source>
        <translation>The list of versions is damaged</translation>
    </message>
    <message>
        <source>Версия повторяется в списке</source>
        <translation>A version appears twice in the list</translation>
    </message>
    <message>
        <source>Недопустимый адрес или параметры пакета обновления</source>
        <translation>Invalid address or parameters of the update package</translation>
    </message>
    <message>
        <source>Повреждено описание обновления</source>
        <translation>The description of the update is damaged</translation>
    </message>
    <message>
        <source>Не удалось создать папку обновлений</source>
        <translation>Could not create the updates folder</translation>
    </message>
    <message>
        <source>Пакет не прошёл проверку размера и SHA-256 или загрузка прервана. Повторите загрузку.</source>
        <translation>The package failed the size and SHA-256 check or the download was interrupted. Download it again.</translation>
    </message>
    <message>
        <source>ответ сервера слишком велик</source>
        <translation>the server&apos;s answer is too large</translation>
    </message>
    <message>
        <source>Версия </source>
        <translation>Version </translation>
    </message>
    <message>
        <source>сервер ответил кодом %1</source>
        <translation>the server answered with code %1</translation>
    </message>
    <message>
        <source>сервер отклонил соединение</source>
        <translation>the server refused the connection</translation>
    </message>
    <message>
        <source>сервер закрыл соединение</source>
        <translation>the server closed the connection</translation>
    </message>
    <message>
        <source>сервер не найден</source>
        <translation>server not found</translation>
    </message>
    <message>
        <source>сервер не отвечает</source>
        <translation>the server does not respond</translation>
    </message>
    <message>
        <source>передача прервана: сервер слишком долго молчал или прислал слишком много данных</source>
        <translation>transfer aborted: the server was silent too long or sent too much data</translation>
    </message>
    <message>
        <source>не удалось установить защищённое соединение</source>
        <translation>could not establish a secure connection</translation>
    </message>
    <message>
        <source>сеть недоступна</source>
        <translation>the network is unavailable</translation>
    </message>
    <message>
        <source>прокси-сервер недоступен</source>
        <translation>the proxy server is unavailable</translation>
    </message>
    <message>
        <source>файл не найден на сервере</source>
        <translation>file not found on the server</translation>
    </message>
    <message>
        <source>сервер отказал в доступе</source>
        <translation>the server denied access</translation>
    </message>
    <message>
        <source>ошибка на сервере</source>
        <translation>server error</translation>
    </message>
    <message>
        <source>недопустимое перенаправление</source>
        <translation>invalid redirect</translation>
    </message>
    <message>
        <source>ошибка сети</source>
        <translation>network error</translation>
    </message>
</context>
<context>
    <name>tb::UpdateDialog</name>
    <message>
        <source>Обновить</source>
        <translation>Update</translation>
    </message>
    <message>
        <source>Установить…</source>
        <translation>Install…</translation>
    </message>
    <message>
        <source>Обновление</source>
        <translation>Update</translation>
    </message>
    <message>
        <source>Сначала завершите запись и экспорт аудио.</source>
        <translation>Finish the recording and the audio export first.</translation>
    </message>
    <message>
        <source>Обновления Tembrel</source>
        <translation>Tembrel updates</translation>
    </message>
    <message>
        <source>Установленная версия: %1</source>
        <translation>Installed version: %1</translation>
    </message>
    <message>
        <source>Проверьте наличие новой версии</source>
        <translation>Check whether a new version is available</translation>
    </message>
    <message>
        <source>Проверить обновления</source>
        <translation>Check for updates</translation>
    </message>
    <message>
        <source>Закрыть</source>
        <translation>Close</translation>
    </message>
    <message>
        <source>Проверяем обновления…</source>
        <translation>Checking for updates…</translation>
    </message>
    <message>
        <source>Доступна версия %1 · пакет %2 МБ</source>
        <translation>Version %1 is available · package %2 MB</translation>
    </message>
    <message>
        <source>Скачиваем и проверяем пакет обновления…</source>
        <translation>Downloading and checking the update package…</translation>
    </message>
    <message>
        <source>Установлена актуальная версия</source>
        <translation>The installed version is up to date</translation>
    </message>
    <message>
        <source>Пакет проверен. Нажмите «Установить», чтобы запустить новую версию и обновить ярлык приложения.</source>
        <translation>The package is verified. Press “Install” to start the new version and update the application&apos;s shortcut.</translation>
    </message>
    <message>
        <source>Установить обновление</source>
        <translation>Install the update</translation>
    </message>
    <message>
        <source>Закрыть текущую версию и запустить обновлённую? Записи и настройки сохранятся.</source>
        <translation>Close this version and start the updated one? Recordings and settings are kept.</translation>
    </message>
    <message>
        <source>Пакет обновления изменился после проверки и не будет запущен. Скачайте обновление заново.</source>
        <translation>The update package changed after it was checked and will not be started. Download the update again.</translation>
    </message>
    <message>
        <source>Не удалось запустить новую версию. Пакет сохранён: </source>
        <translation>Could not start the new version. The package is kept: </translation>
    </message>
</context>
<context>
    <name>tb::UpdateNotice</name>
    <message>
        <source>Доступна версия </source>
        <translation>Version available: </translation>
    </message>
    <message>
        <source> — изменения и установка…</source>
        <translation> — changes and installation…</translation>
    </message>
</context>
<context>
    <name>tb::WaveformTimeline</name>
    <message>
        <source>Звуковая волна и позиция воспроизведения</source>
        <translation>Waveform and playback position</translation>
    </message>
    <message>
        <source>Нажмите на волну или перетащите бегунок для перемотки</source>
        <translation>Click the waveform or drag the handle to seek</translation>
    </message>
    <message>
        <source>Загрузка звуковой волны…</source>
        <translation>Loading the waveform…</translation>
    </message>
    <message>
        <source>Звуковая волна недоступна</source>
        <translation>The waveform is unavailable</translation>
    </message>
    <message>
        <source>Выберите запись для прослушивания</source>
        <translation>Select a recording to listen to</translation>
    </message>
</context>
<context>
    <name>tb::Window</name>
    <message>
        <source>Прерванных записей: %1. &amp;Восстановить в журнале…</source>
        <translation>Interrupted recordings: %1. &amp;Recover in the journal…</translation>
    </message>
    <message>
        <source>Справка</source>
        <translation>Help</translation>
    </message>
    <message>
        <source>О программе</source>
        <translation>About</translation>
    </message>
    <message>
        <source>Tembrel %1
Запись созвонов и локальная библиотека аудио.</source>
        <translation>Tembrel %1
Call recording and a local audio library.</translation>
    </message>
    <message>
        <source>Выберите устройство или приложение в настройках</source>
        <translation>Choose a device or an application in the settings</translation>
    </message>
    <message>
        <source>Разрешите доступ к микрофону в настройках системы либо отключите микрофон в настройках записи.</source>
        <translation>Allow access to the microphone in the system settings or turn the microphone off in the recording settings.</translation>
    </message>
    <message>
        <source>Доступ к микрофону запрещён. Разрешите его в настройках системы либо отключите микрофон.</source>
        <translation>Access to the microphone is denied. Allow it in the system settings or turn the microphone off.</translation>
    </message>
    <message>
        <source>Не удалось создать папку записей</source>
        <translation>Could not create the recordings folder</translation>
    </message>
    <message>
        <source>Папка записей недоступна для записи</source>
        <translation>The recordings folder is not writable</translation>
    </message>
    <message>
        <source>Тембрел — </source>
        <translation>Tembrel — </translation>
    </message>
    <message>
        <source> — Пауза</source>
        <translation> — Paused</translation>
    </message>
    <message>
        <source>Запись продолжается</source>
        <translation>Recording in progress</translation>
    </message>
    <message>
        <source>Остановить запись, сохранить файл и закрыть приложение?</source>
        <translation>Stop the recording, save the file and close the application?</translation>
    </message>
    <message>
        <source>Экспорт продолжается</source>
        <translation>Export in progress</translation>
    </message>
    <message>
        <source>Отменить экспорт и закрыть приложение?</source>
        <translation>Cancel the export and close the application?</translation>
    </message>
    <message>
        <source>Отметка: %1</source>
        <translation>Marker: %1</translation>
    </message>
    <message>
        <source>Не удалось начать запись: библиотека пока недоступна для записи.</source>
        <translation>Could not start recording: the library cannot be written to yet.</translation>
    </message>
    <message>
        <source>Не удалось начать запись: %1.</source>
        <translation>Could not start recording: %1.</translation>
    </message>
</context>
<context>
    <name>tb::WindowLaunch</name>
    <message>
        <source>Неизвестная ошибка</source>
        <translation>Unknown error</translation>
    </message>
</context>
</TS>
