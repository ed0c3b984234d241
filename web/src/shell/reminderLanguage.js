// Reminder notifications speak the page's language: the page tells the reminder preferences its
// language when it starts and whenever the language changes. Writes of the preferences run one
// after another, so that this and the Settings switch never undo each other's change.
import { GetReminderPreferences, SetReminderPreferences } from '../bindings/controller.js'

export const reminderLanguage = (locale) => (String(locale).startsWith('zh') ? 'zh' : 'en')

let chain = Promise.resolve()

// Runs `write` once every write queued before it has ended.
export function queuePreferenceWrite(write) {
  const run = chain.then(write)
  chain = run.catch(() => {})
  return run
}

// Stores the language of `locale` unless it is stored already; `enabled` stays as it is.
export function syncReminderLanguage(locale, api = { GetReminderPreferences, SetReminderPreferences }) {
  const language = reminderLanguage(locale)
  return queuePreferenceWrite(async () => {
    const prefs = await api.GetReminderPreferences()
    if (prefs?.language === language) return
    await api.SetReminderPreferences({ enabled: prefs?.enabled === true, language })
  })
}
