// Screenshots of one view in each theme and language, both chosen in Settings (so they go to the
// account as a user's choice would).
import { chooseOption, until } from './steps.mjs'

// Runs `shoot(name)` on `path` in each theme and language, once `title` shows the text of that
// language ([english, chinese]); `go(path)` navigates. The last pass leaves English and light.
export async function inEachAppearance(page, go, path, title, [en, zh], shoot) {
  for (const [language, languageLabel, theme, themeLabel, text] of [
    ['en', 'English', 'dark', 'Dark', en],
    ['zh', '中文', 'dark', '深色', zh],
    ['zh', '中文', 'light', '浅色', zh],
    ['en', 'English', 'light', 'Light', en],
  ]) {
    await go('/settings')
    await page.locator('.settings-language').waitFor()
    await chooseOption(page, '.settings-language', languageLabel)
    await until(async () => (await page.evaluate(() => document.documentElement.lang)) === language, `language ${language}`)
    await chooseOption(page, '.settings-theme', themeLabel)
    await until(async () => (await page.evaluate(() => document.documentElement.dataset.theme)) === theme, `theme ${theme}`)
    await go(path)
    await page.locator(title, { hasText: text }).waitFor()
    // The account's appearance arrives after the start; the shot waits for it and its transitions.
    await until(async () => (await page.evaluate(() => document.documentElement.dataset.theme)) === theme, `theme ${theme} again`)
    await page.waitForTimeout(500)
    await shoot(`${theme}-${language}`)
  }
}
