import { readFileSync } from 'node:fs'
import { resolve } from 'node:path'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { callById, callByName, methodId, services, qualifiedName } from '../src/bridge/call.js'
import { Task, wrap } from '../src/bridge/models.js'
import * as App from '../src/bindings/app.js'
import * as Controller from '../src/bindings/controller.js'
import * as ProService from '../src/bindings/proService.js'
import { bindings } from '../scripts/bindings.mjs'
import { render } from '../scripts/gen-bindings.mjs'

// FNV-1a written out with BigInt, independent of the page's Math.imul form.
function referenceFnv1a(text) {
  let h = 2166136261n
  for (const b of Buffer.from(text, 'utf8')) {
    h ^= BigInt(b)
    h = (h * 16777619n) % 4294967296n
  }
  return Number(h)
}

describe('method ids', () => {
  it.each([
    ['', 0x811c9dc5],
    ['a', 0xe40c292c],
    ['foobar', 0xbf9cf968],
  ])('FNV-1a of %j is the published value', (text, want) => {
    expect(methodId(text)).toBe(want)
  })

  it.each([
    'taskdeck-pro/pro/service.ProService.Ping',
    'taskdeck/app.App.GetFolderPath',
    'taskdeck/controller.Controller.CaptureScreenshot',
    'taskdeck/controller.Controller.GetShortcuts',
    'taskdeck/app.App.NotifySystem',
    'pfad/ä.Dienst.Método',
  ])('%s hashes its UTF-8 bytes to an unsigned 32-bit id', (name) => {
    const id = methodId(name)
    expect(id).toBe(referenceFnv1a(name))
    expect(Number.isInteger(id) && id >= 0 && id <= 0xffffffff).toBe(true)
  })

  it('depends on the module path of the qualified name', () => {
    expect(methodId('taskdeck-pro/pro/service.ProService.Ping')).not.toBe(
      methodId('other/pro/service.ProService.Ping'),
    )
    expect(qualifiedName(services.ProService, 'Ping')).toBe('taskdeck-pro/pro/service.ProService.Ping')
  })

  it('generated binding modules match their declarations', () => {
    for (const service of bindings) {
      const file = readFileSync(resolve(process.cwd(), 'src/bindings', service.file), 'utf8')
      expect(file, `${service.file} is stale: run npm run gen:bindings`).toBe(render(service))
    }
  })
})

describe('calls over the bridge', () => {
  let requests
  let answer

  beforeEach(() => {
    requests = []
    answer = () => new Response(JSON.stringify({ result: null }), { status: 200 })
    vi.stubGlobal('fetch', async (url, init) => {
      requests.push({ url, init, body: JSON.parse(init.body) })
      return answer()
    })
  })
  afterEach(() => vi.unstubAllGlobals())

  it('posts names and ids with the argument list in order', async () => {
    answer = () => new Response(JSON.stringify({ result: 'ok' }))
    expect(await callByName('taskdeck/controller.Controller.UpdateTodo', '12', 'new text')).toBe('ok')
    expect(await callById(3219493221)).toBe('ok')
    await callByName('x.Y.Z', 'a', undefined, { k: 1 }, undefined, undefined)
    expect(requests.map((r) => r.body)).toEqual([
      { name: 'taskdeck/controller.Controller.UpdateTodo', args: ['12', 'new text'] },
      { id: 3219493221, args: [] },
      { name: 'x.Y.Z', args: ['a', null, { k: 1 }] },
    ])
    expect(requests[0].url).toBe('/_kyv/call')
    expect(requests[0].init.method).toBe('POST')
    expect(requests[0].init.headers['Content-Type']).toBe('application/json')
  })

  it('generated functions call ProService by id and Controller by name', async () => {
    await ProService.Ping()
    await Controller.GetShortcuts()
    await Controller.AddTodo(JSON.stringify({ content: 'x' }))
    expect(requests[0].body).toEqual({ id: methodId('taskdeck-pro/pro/service.ProService.Ping'), args: [] })
    expect(requests[1].body.id).toBe(methodId('taskdeck/controller.Controller.GetShortcuts'))
    expect(requests[2].body).toEqual({ name: 'taskdeck/controller.Controller.AddTodo', args: ['{"content":"x"}'] })
  })

  it('answers concurrent notification-status callers from the one call in flight', async () => {
    let release
    answer = () => new Promise((r) => (release = () => r(new Response(JSON.stringify({ result: 'granted' })))))
    const first = App.GetTaskNotificationStatus()
    const second = App.GetTaskNotificationStatus()
    await vi.waitFor(() => expect(requests).toHaveLength(1))
    release()
    expect(await Promise.all([first, second])).toEqual(['granted', 'granted'])
    answer = () => new Response(JSON.stringify({ error: 'denied' }))
    const a = App.RequestTaskNotificationAccess('en').catch((e) => e.message)
    const b = App.RequestTaskNotificationAccess('zh').catch((e) => e.message)
    expect(await Promise.all([a, b])).toEqual(['denied', 'denied'])
    await App.GetTaskNotificationStatus().catch(() => {})
    expect(requests.map((r) => r.body.name.split('.').pop())).toEqual([
      'GetTaskNotificationStatus',
      'RequestTaskNotificationAccess',
      'GetTaskNotificationStatus',
    ])
    expect(requests[1].body.args).toEqual(['en'])
  })

  it.each([
    ['a failed method', 200, { error: 'task changed; refresh before moving' }, 'task changed; refresh before moving'],
    ['an unknown method', 404, { error: 'unknown method: x.Y.Z' }, 'unknown method: x.Y.Z'],
    ['bad arguments', 400, { error: 'argument 0: expected string' }, 'argument 0: expected string'],
    ['an empty error text', 200, { error: '' }, ''],
    ['a non-JSON refusal', 403, 'forbidden', 'bridge answered HTTP 403'],
    ['a non-JSON failure', 500, '<html>', 'bridge answered HTTP 500'],
  ])('rejects %s with the failure text', async (_, status, body, message) => {
    answer = () =>
      new Response(typeof body === 'string' ? body : JSON.stringify(body), { status })
    const err = await callByName('x.Y.Z').catch((e) => e)
    expect(err).toBeInstanceOf(Error)
    expect(err.message).toBe(message)
  })

  it('rejects a network failure with its text', async () => {
    vi.stubGlobal('fetch', async () => {
      throw new TypeError('Failed to fetch')
    })
    await expect(callByName('x.Y.Z')).rejects.toThrow('Failed to fetch')
  })

  it('refuses an id that is not an unsigned 32-bit number without sending it', async () => {
    for (const bad of [-1, 2 ** 32, 1.5, '12']) {
      await expect(callById(bad)).rejects.toThrow('invalid method id')
    }
    expect(requests).toHaveLength(0)
  })

  it('wraps task results, filling absent fields with zero values', async () => {
    answer = () =>
      new Response(JSON.stringify({ result: [{ id: 7, content: 'Buy milk', isDone: true }, {}] }))
    const tasks = await Controller.GetTodos()
    expect(tasks).toHaveLength(2)
    expect(tasks[0]).toBeInstanceOf(Task)
    expect(tasks[0]).toMatchObject({ id: 7, content: 'Buy milk', isDone: true, focusDate: '', focusOrder: 0 })
    expect(tasks[1]).toMatchObject({
      id: 0,
      uuid: '',
      content: '',
      isDone: false,
      priority: 0,
      images: [],
      materials: [],
      dueDate: '',
      projectUuid: '',
      due: null,
      reminder: null,
      archivedAt: null,
    })
  })
})

describe('result wrapping', () => {
  it('turns null lists into empty lists and keeps plain results', () => {
    expect(wrap(null, [Task])).toEqual([])
    expect(wrap({ a: 1 })).toEqual({ a: 1 })
    expect(wrap(null, Task).images).toEqual([])
    const t = wrap({ images: null, materials: null, priority: 2, reminder: { kind: 'absolute' } }, Task)
    expect(t.images).toEqual([])
    expect(t.materials).toEqual([])
    expect(t.priority).toBe(2)
    expect(t.reminder).toEqual({ kind: 'absolute' })
  })
})
