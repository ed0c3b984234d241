import { describe, expect, it, vi } from 'vitest'
import { arrowHead, exportImage, fitSize, keepsStroke, strokeThreshold, textSize } from '../src/shots/annotate.js'
import { regionFromDrag, withHiddenWindow } from '../src/shots/capture.js'

describe('annotator geometry', () => {
  it.each([
    [1000, 3, 0, false],
    [1000, 4, 0, true],
    [1000, 0, 4, true],
    [2000, 7, 7, false],
    [2000, 8, 0, true],
    [500, 3.9, 3.9, false],
  ])('a stroke of (%d wide image) %d x %d kept: %s', (width, dx, dy, kept) => {
    expect(keepsStroke({ x0: 10, y0: 10, x1: 10 + dx, y1: 10 - dy }, width)).toBe(kept)
  })

  it('threshold is max(4, 0.4 % of the width)', () => {
    expect(strokeThreshold(100)).toBe(4)
    expect(strokeThreshold(2000)).toBe(8)
    expect(strokeThreshold(3840)).toBeCloseTo(15.36)
  })

  it.each([
    [3, 14],
    [6, 21],
    [10, 35],
  ])('arrow head of width %d has strokes of %d at ±π/7', (width, length) => {
    const [a, b] = arrowHead(0, 0, 100, 0, width)
    for (const p of [a, b]) expect(Math.hypot(100 - p.x, p.y)).toBeCloseTo(length)
    expect(Math.atan2(a.y, 100 - a.x)).toBeCloseTo(Math.PI / 7)
    expect(Math.atan2(b.y, 100 - b.x)).toBeCloseTo(-Math.PI / 7)
  })

  it('text size follows the width', () => {
    expect([3, 6, 10].map(textSize)).toEqual([27, 42, 62])
  })

  it('fits the image inside the box without enlarging it', () => {
    expect(fitSize({ width: 2000, height: 1000 }, { width: 1000, height: 800 })).toEqual({ width: 1000, height: 500 })
    expect(fitSize({ width: 400, height: 300 }, { width: 1000, height: 800 })).toEqual({ width: 400, height: 300 })
    expect(fitSize({ width: 1000, height: 2000 }, { width: 1000, height: 500 })).toEqual({ width: 250, height: 500 })
  })
})

describe('export format', () => {
  const canvas = (pngLength) => ({
    toDataURL: vi.fn((type, q) =>
      type === 'image/png' ? 'data:image/png;base64,' + 'A'.repeat(pngLength - 22) : `data:image/jpeg;base64,q=${q}`,
    ),
  })
  it.each([
    [6 * 1024 * 1024, 'data:image/png;base64,'],
    [6 * 1024 * 1024 + 1, 'data:image/jpeg;base64,q=0.95'],
  ])('a PNG data URL of %d characters', (length, prefix) => {
    expect(exportImage(canvas(length)).startsWith(prefix)).toBe(true)
  })
})

describe('region capture', () => {
  it.each([
    ['device ratio 1.5', { x: 10, y: 10 }, { x: 11, y: 11 }, 1.5, { x: 15, y: 15, width: 2, height: 2 }],
    ['a click', { x: 5, y: 6 }, { x: 5, y: 6 }, 1, { x: 5, y: 6, width: 1, height: 1 }],
    ['left and up', { x: 300, y: 200 }, { x: 100, y: 150 }, 1, { x: 100, y: 150, width: 200, height: 50 }],
    ['ratio 2', { x: 1, y: 2 }, { x: 51, y: 42 }, 2, { x: 2, y: 4, width: 100, height: 80 }],
  ])('%s', (_, start, end, ratio, region) => {
    expect(regionFromDrag(start, end, ratio)).toEqual(region)
  })

  it('shows the window again after a failed hidden capture', async () => {
    const calls = []
    const win = { hide: async () => calls.push('hide'), show: async () => calls.push('show') }
    const sleep = async (ms) => calls.push(`sleep ${ms}`)
    await expect(
      withHiddenWindow(true, win, async () => {
        calls.push('capture')
        throw new Error('capture display: broken')
      }, sleep),
    ).rejects.toThrow('capture display: broken')
    expect(calls).toEqual(['hide', 'sleep 350', 'capture', 'show'])
    calls.length = 0
    expect(await withHiddenWindow(false, win, async () => 'url', sleep)).toBe('url')
    expect(calls).toEqual([])
  })
})
