import { describe, expect, it } from 'vitest'
import { newest } from '../src/stores/latest.js'

describe('newest answer', () => {
  // Each step runs on the same requests; `live` lists which tickets taken so far still count.
  it.each([
    ['a newer request overtakes an older one', ['next', 'next'], [false, true]],
    ['current() belongs to the running request', ['next', 'current'], [true, true]],
    ['a newer request overtakes current() too', ['next', 'current', 'next'], [false, false, true]],
    ['drop voids every ticket', ['next', 'current', 'drop'], [false, false]],
    ['a request after drop counts', ['next', 'drop', 'next'], [false, true]],
    ['current() after drop counts until the next request', ['drop', 'current'], [true]],
  ])('%s', (_, steps, live) => {
    const requests = newest()
    const tickets = []
    for (const step of steps) {
      const t = requests[step]()
      if (t) tickets.push(t)
    }
    expect(tickets.map((t) => t())).toEqual(live)
  })

  it('keeps each set of requests apart', () => {
    const [a, b] = [newest(), newest()]
    const mine = a.next()
    b.next()
    b.drop()
    expect(mine()).toBe(true)
  })
})
