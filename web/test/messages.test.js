import { readdirSync, readFileSync } from 'node:fs'
import { join, resolve } from 'node:path'
import { describe, expect, it } from 'vitest'
import { createI18n } from 'vue-i18n'
import { compiledModule, isMessageModule } from '../scripts/messages.mjs'
import { coreMessages } from '../src/i18n/index.js'
import { pageMessages } from '../src/shell/startup.js'
import { proExtension } from '../src/pro/index.js'
import { badgeOf, syncErrorKey, unavailableKey } from '../src/pro/sync/rules.js'
import { accountError } from '../src/pro/account/errors.js'
import { actionsOf, installLabel } from '../src/pro/updates/notice.js'
import { CATEGORIES } from '../src/pro/feedback/rules.js'
import { briefError } from '../src/pro/briefs/rules.js'
import { voiceErrorKey } from '../src/pro/voice/session.js'
import { analysisError, analysisStatus } from '../src/pro/analysis/analysis.js'
import { PROTOCOLS } from '../src/pro/settings/connection.js'
import { journalRow, toolLabel } from '../src/pro/chat/delivery.js'
import {
  archiveErrorKey,
  materialErrorKey,
  moveErrorKey,
  reminderErrorKey,
  writeErrorKey,
} from '../src/tasks/errors.js'

const { en, zh } = pageMessages(coreMessages, proExtension.i18n)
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
  ...['rate_limit', 'network', 'session', 'service', ''].map(unavailableKey),
  ...['todos', 'credits'].map((tab) => `statistics.tab_${tab}`),
  ...['briefs'].map((tab) => `statistics.tab_${tab}`),
  ...['morning', 'evening'].map((kind) => `dailyBrief.title_${kind}`),
  ...['focus', 'due', 'overdue', 'completed', 'remaining'].map((group) => `dailyBrief.group_${group}`),
  ...['all', 'morning', 'evening', 'weekly'].map((kind) => `briefHistory.kind_${kind}`),
  ...['BRIEF_PENDING', 'BRIEF_DELETED', 'TODO_AI_PRIVACY_REQUIRED', 'BRIEF_SIGN_IN_REQUIRED', 'x'].map((e) => briefError(e)[0]),
  ...['LEGACY_UNLOCK_REQUIRED', 'SYNC_ACCOUNT_MISMATCH', 'SYNC_KEY_MISMATCH', 'SYNC_RECOVERY_FAILED:'].map(syncErrorKey),
  ...[{ settingsUnavailable: true }, { lastError: 'x' }, { conflictCount: 1 }, { enabled: true, syncing: true }, { enabled: true, pendingOps: 1 }, { enabled: true }].map(
    (s) => badgeOf({ pendingOps: 0, conflictCount: 0, ...s }).key,
  ),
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
  ...['checking', 'idle', 'current', 'available', 'downloading', 'verifying', 'ready', 'installing', 'installed', 'failed', 'cancelled', 'unavailable'].map(
    (s) => `updates.stage_${s}`,
  ),
  ...['idle', 'available', 'downloading', 'ready'].flatMap(actionsOf).map((a) => `updates.${a}`),
  ...['manual', 'installer', ''].map(installLabel),
  ...['LOGIN_OPEN_TIMEOUT', 'TEST_SITE_ACCESS_REQUIRED', 'ACCOUNT_SESSION_STORAGE_FAILED', 'DEPENDENCY_NOT_READY', 'ACCOUNT_ENDPOINT_INVALID', 'AUTH_INVALID_TOKEN', 'RATE_LIMITED', 'network down', 'x'].flatMap(
    (code) => ['login', 'refresh', 'logout', 'portal', ''].flatMap((op) => Object.values(accountError(code, op)).filter((v) => v.startsWith('pro.'))),
  ),
  ...CATEGORIES.map((c) => `feedback.category_${c}`),
  ...['list_todos', 'create_todo', 'complete_todo', 'update_todo', 'reopen_todo', 'breakdown_todo', 'summarize_todos', 'x'].flatMap((name) =>
    ['running', 'done', 'error'].map((status) => toolLabel(name, status)),
  ),
  ...['dispatched', 'released', 'settled', 'pending', ''].map((state) => journalRow({ state }).stateKey),
  ...['taskAI.adopt', 'taskAI.adoptAll', 'taskAI.adopted', 'taskAI.replace', 'taskAI.replaceTitle', 'taskAI.replaced'],
  ...PROTOCOLS.map((p) => `pro.protocol_${p}`),
  ...['feedback.invalid', 'feedback.invalidEmail', 'feedback.tooManyAttachments', 'feedback.invalidAttachment', 'feedback.attachmentFailed', 'feedback.failed'],
  ...['updates.retrying', 'updates.resuming', 'updates.mirror', 'updates.failed', 'updates.bridge_failed'],
  ...['pro.hostedSignIn', 'pro.hostedDisabled', 'pro.hostedNoModels', 'aiPrivacy.required'],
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
  ...['TODO_VOICE_MICROPHONE', 'TODO_VOICE_EMPTY', 'TODO_VOICE_CREDITS', 'TODO_VOICE_PENDING', 'x'].map(voiceErrorKey),
  ...['voice.start', 'voice.stop', 'projectAI.start', 'projectAI.again'],
  ...['running', 'complete', 'failed', 'cancelled', 'x'].map((state) => analysisStatus({ state, stale: true }).key),
  ...['TODO_AI_PRIVACY_REQUIRED', '402', 'project has no tasks', 'too many project analyses', 'project report not found', 'account changed', 'not logged in'].map(
    (e) => analysisError(e).key,
  ),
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

  it('every text compiles in both languages', () => {
    const flat = (o, p = '') =>
      Object.entries(o).flatMap(([k, v]) => (v && typeof v === 'object' ? flat(v, `${p}${k}.`) : [`${p}${k}`]))
    const broken = []
    for (const lang of ['en', 'zh'])
      for (const key of flat(lang === 'en' ? en : zh)) {
        try {
          i18n.global.t(key, {}, { locale: lang })
        } catch (err) {
          broken.push(`${lang}:${key}: ${err.message}`)
        }
      }
    expect(broken).toEqual([])
  })

  it('both languages have the same keys', () => {
    const flat = (o, p = '') =>
      Object.entries(o).flatMap(([k, v]) => (v && typeof v === 'object' ? flat(v, `${p}${k}.`) : [`${p}${k}`]))
    expect(flat(zh).sort()).toEqual(flat(en).sort())
  })

  // Every text that counts tasks, matches or reminders agrees with its number in English; Chinese
  // has one form, which the plural call still finds.
  it.each([
    ['projects.moved', 'Moved 1 task.', 'Moved 2 tasks.', '已移动 1 个任务。'],
    ['projects.moveTitle', 'Move 1 task', 'Move 2 tasks', '移动 1 个任务'],
    ['projects.archiveConfirm', 'still has 1 unfinished task.', 'still has 2 unfinished tasks.', '还有 1 个未完成'],
    ['archive.restored', 'Restored 1 task.', 'Restored 2 tasks.', '已恢复 1 项任务。'],
    ['archive.deleted', 'Deleted 1 task.', 'Deleted 2 tasks.', '已删除 1 项任务。'],
    ['archive.archived', 'Archived 1 task.', 'Archived 2 tasks.', '已归档 1 个任务。'],
    ['archive.deleteConfirm', '1 archived task will be', '2 archived tasks will be', '将永久删除 1 项'],
    ['taskReminder.notice', '1 reminder is due.', '2 reminders are due.', '有 1 项提醒到期。'],
    ['focusView.yesterdayNote', '1 task from yesterday’s focus is still open. Pick it up?', '2 tasks from yesterday’s focus are still open. Pick them up?', '还有 1 项未完成'],
    ['filter.searchSummary', '“x”: 1 match', '“x”: 2 matches', '“x”：1 个结果'],
  ])('%s counts one and more', (key, one, two, chinese) => {
    const { t } = i18n.global
    const say = (n, lang) => t(key, { query: 'x', count: n }, { plural: n, locale: lang })
    expect(say(1, 'en')).toContain(one)
    expect(say(2, 'en')).toContain(two)
    expect(say(1, 'zh')).toContain(chinese)
    expect(say(1, 'en')).not.toContain('|')
  })

  // The Chinese page names every protocol the same way: by the name its API is known by, and "接口".
  it.each(PROTOCOLS)('the protocol %s is named in Chinese as its API', (p) => {
    const { t } = i18n.global
    const label = t(`pro.protocol_${p}`, {}, { locale: 'zh' })
    expect(label.toLowerCase()).toBe(`${t(`pro.protocol_${p}`, {}, { locale: 'en' }).toLowerCase()} 接口`)
  })

  it('a key that is a group and a text at once still resolves', () => {
    const { t } = i18n.global
    expect(t('toast.imageSaveFailed')).toBe(en.toast.imageSaveFailed)
    expect(t('toast.imageSaveFailed.detail', { detail: 'io' })).toContain('io')
  })
})

// The build ships every message module compiled (scripts/messages.mjs) and the page without the
// message compiler: each text must read the same compiled as written.
describe('messages compiled with the build', () => {
  const modules = sources(root).filter((f) => isMessageModule(f, process.cwd()))
  const leaves = (o, p = '') =>
    Object.entries(o).flatMap(([k, v]) => (v && typeof v === 'object' ? leaves(v, `${p}${k}.`) : [`${p}${k}`]))
  // Texts left as written: a compiled message is a tree whose root has type 0.
  const texts = (o, p = '') =>
    Object.entries(o).flatMap(([k, v]) => (typeof v === 'string' ? [`${p}${k}`] : v.t === 0 ? [] : texts(v, `${p}${k}.`)))
  const values = new Proxy({}, { get: (_, k) => (k === 'count' || k === 'n' ? 2 : `<${String(k)}>`) })

  it.each(modules.map((f) => [f.slice(root.length + 1), f]))('%s reads the same', async (_, file) => {
    const source = readFileSync(file, 'utf8')
    const written = await import(file)
    const code = await compiledModule(source, file)
    expect(code).not.toMatch(/\bimport\b/)
    const compiled = await import(`data:text/javascript;base64,${Buffer.from(code).toString('base64')}`)
    expect(Object.keys(compiled).sort()).toEqual(Object.keys(written).sort())
    for (const name of Object.keys(written)) {
      const i18n = createI18n({ legacy: false, locale: 'w', messages: { w: written[name], c: compiled[name] }, missingWarn: false, fallbackWarn: false })
      const { t } = i18n.global
      const keys = leaves(written[name])
      expect(keys.length).toBeGreaterThan(0)
      const differ = keys.filter((k) =>
        [1, 2].some((n) => t(k, values, { locale: 'c', plural: n }) !== t(k, values, { locale: 'w', plural: n })),
      )
      expect(differ).toEqual([])
      expect(texts(compiled[name])).toEqual([])
    }
  })

  // Only the page's own modules, wherever the project lies: under a folder named "src", with a
  // space in its path, beside a dependency's "i18n/" folder.
  it.each([
    ['src/i18n/en.js', true],
    ['src/pro/i18n/zh.js', true],
    ['src/i18n/index.js', false],
    ['src/i18n/en.json', false],
    ['node_modules/echarts/lib/i18n/langEN.js', false],
    ['node_modules/some-lib/src/i18n/en.js', false],
    ['src/node_modules/x/i18n/en.js', false],
    ['../other/src/i18n/en.js', false],
    ['scripts/i18n/en.js', false],
  ])('%s is a message module: %s', (file, expected) => {
    const project = '/home/me/src/my projects/kyv-todo/web'
    expect(isMessageModule(join(project, file), project)).toBe(expected)
  })
  it('the page has message modules to compile', () => {
    expect(modules.length).toBeGreaterThan(3)
  })

  it('a message the runtime cannot read fails the build', async () => {
    await expect(compiledModule("export default { a: { ok: 'fine {n}', bad: 'open {brace' } }")).rejects.toThrow(/message a\.bad/)
    await expect(compiledModule("import x from './x.js'\nexport default { a: x }")).rejects.toThrow(/imports nothing/)
  })
})
