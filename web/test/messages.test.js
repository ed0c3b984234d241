import { readdirSync, readFileSync } from 'node:fs'
import { join, resolve } from 'node:path'
import { describe, expect, it } from 'vitest'
import { createI18n } from 'vue-i18n'
import { coreMessages } from '../src/i18n/index.js'
import {
  archiveErrorKey,
  materialErrorKey,
  moveErrorKey,
  reminderErrorKey,
  writeErrorKey,
} from '../src/tasks/errors.js'

const { en, zh } = coreMessages
const root = resolve(process.cwd(), 'src')
function sources(dir) {
  return readdirSync(dir, { withFileTypes: true }).flatMap((e) =>
    e.isDirectory() ? sources(join(dir, e.name)) : /\.(vue|js)$/.test(e.name) ? [join(dir, e.name)] : [],
  )
}

// Keys written out in the code, and the ones the code builds from values.
const literal = new Set()
for (const file of sources(root)) {
  for (const m of readFileSync(file, 'utf8').matchAll(/\bt\(\s*'([A-Za-z][\w.]*)'/g)) literal.add(m[1])
}
const built = [
  ...[0, 1, 2].map((p) => `priority.${p}`),
  ...['allowed', 'pending', 'denied', 'unavailable', 'undetermined'].map((s) => `notifyPermission.${s}`),
  ...[0, 15, 60, 1440].map((o) => `taskReminder.offset.${o}`),
  ...['PAST', 'DEADLINE_REQUIRED', 'ZONE_INVALID', 'COMPLETED_TASK', 'PERMISSION_DENIED', 'PERMISSION_UNAVAILABLE', 'NATIVE_UNAVAILABLE', 'INVALID'].map(
    (c) => reminderErrorKey(`REMINDER_${c}`),
  ),
  ...['ARCHIVE_UNFINISHED_CHILD', 'ARCHIVE_ACTIVE_DESCENDANT', 'ARCHIVE_TASK_CHANGED', 'ARCHIVE_RESTORE_PROJECT', 'ARCHIVE_READ_ONLY', 'x'].map(archiveErrorKey),
  ...['task changed', 'ARCHIVE', 'LIMIT', 'x'].map(materialErrorKey),
  ...['task changed', 'x'].map(writeErrorKey),
  ...['detach_required', 'x'].map(moveErrorKey),
  ...['auto', 'zh', 'en'].map((v) => `settingsPage.languages.${v}`),
  ...['system', 'light', 'dark'].map((v) => `settingsPage.themes.${v}`),
  ...['fullscreen', 'region'].map((v) => `settingsPage.shortcutType.${v}`),
  ...['todayDeadline', 'overdue', 'urgent', 'high', 'planned'].map((v) => `focusView.reasons.${v}`),
  ...['10m', '1h', 'tomorrow'].map((v) => `taskReminder.snoozes.${v}`),
  'projects.moved',
  'projects.undone',
  'projects.undoFailed',
  'todo.imageTooLarge',
  'todo.imageUnsupported',
  'toast.imageSaveFailed.detail',
  'toast.completeTaskFailed',
  'toast.editTaskFailed',
  'toast.deleteTaskFailed',
  'toast.imageRemoveFailed',
]

describe('messages', () => {
  const i18n = createI18n({ legacy: false, locale: 'en', messages: { en, zh }, missingWarn: false, fallbackWarn: false })
  const { te } = i18n.global

  it('every key the views use has an English and a Chinese text', () => {
    const keys = [...new Set([...literal, ...built])].sort()
    expect(keys.length).toBeGreaterThan(100)
    const missing = keys.flatMap((k) => ['en', 'zh'].filter((lang) => !te(k, lang)).map((lang) => `${lang}:${k}`))
    expect(missing).toEqual([])
  })

  it('both languages have the same keys', () => {
    const flat = (o, p = '') =>
      Object.entries(o).flatMap(([k, v]) => (v && typeof v === 'object' ? flat(v, `${p}${k}.`) : [`${p}${k}`]))
    expect(flat(zh).sort()).toEqual(flat(en).sort())
  })

  it('a key that is a group and a text at once still resolves', () => {
    const { t } = i18n.global
    expect(t('toast.imageSaveFailed')).toBe(en.toast.imageSaveFailed)
    expect(t('toast.imageSaveFailed.detail', { detail: 'io' })).toContain('io')
  })
})
