// Fixed texts every task row shows (titles, labels), looked up once per language instead of once
// per row: a translation costs more than the element that shows it. The page's messages are set
// once at start; only the language changes, and reading it here makes the rows follow it.
import { getCurrentInstance } from 'vue'
import { useI18n } from 'vue-i18n'

// Per app: its translator (looked up once, not by every row) and its texts by language.
const byApp = new WeakMap()

export function useRowTexts() {
  const app = getCurrentInstance()?.appContext.app
  let own = app && byApp.get(app)
  if (!own) {
    own = { i18n: useI18n(), byLocale: new Map() }
    if (app) byApp.set(app, own)
  }
  const { t, te, locale } = own.i18n
  return (key) => {
    const lang = locale.value
    let texts = own.byLocale.get(lang)
    if (!texts) own.byLocale.set(lang, (texts = new Map()))
    let text = texts.get(key)
    if (text === undefined) {
      text = t(key)
      // A key without a message is not kept: it may be a mistake to see, not a text.
      if (te(key)) texts.set(key, text)
    }
    return text
  }
}
