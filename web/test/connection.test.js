import { describe, expect, it } from 'vitest'
import { networkChange } from '../src/pro/settings/network.js'
import { configOf, hostedBlock, providerChoices, providerDefaults } from '../src/pro/settings/connection.js'

describe('network settings', () => {
  const saved = { proxyEnabled: true, proxyUrl: 'http://127.0.0.1:7890' }
  it.each([
    [{ proxyEnabled: true, proxyUrl: ' http://127.0.0.1:7890 ' }, null],
    [{ proxyEnabled: false, proxyUrl: '' }, { proxyEnabled: false, proxyUrl: 'http://127.0.0.1:7890' }],
    [{ proxyEnabled: true, proxyUrl: 'http://10.0.0.1:3128' }, { proxyEnabled: true, proxyUrl: 'http://10.0.0.1:3128' }],
  ])('form %o sends %o', (form, sent) => {
    expect(networkChange(saved, form)).toEqual(sent)
  })
  it('an off proxy with another address typed is no change', () => {
    expect(networkChange({ proxyEnabled: false, proxyUrl: 'a' }, { proxyEnabled: false, proxyUrl: 'b' })).toBeNull()
  })
})

describe('model connection form', () => {
  const catalog = {
    providers: [
      { id: 'acme', name: 'Acme', endpoints: [{ api_base: 'https://api.acme.test/v1', format: 'anthropic', plan: 'api' }], default_models: ['a-1', 'a-2'] },
      { id: 'bare', name: 'Bare' },
      { name: 'no id' },
    ],
    allow_custom_provider: true,
  }
  it('lists hosted, the catalogue and custom; a provider fills its first endpoint and model', () => {
    expect(providerChoices(catalog).map((p) => p.id)).toEqual(['hosted', 'acme', 'bare', 'custom'])
    expect(providerChoices({ allow_custom_provider: false }).map((p) => p.id)).toEqual(['hosted'])
    expect(providerChoices(null).map((p) => p.id)).toEqual(['hosted', 'custom'])
    expect(providerDefaults(catalog, 'acme')).toEqual({ baseUrl: 'https://api.acme.test/v1', protocol: 'anthropic_messages', plan: 'api', model: 'a-1' })
    expect(providerDefaults(catalog, 'bare')).toEqual({ baseUrl: '', protocol: '', plan: '', model: '' })
    expect(providerDefaults(catalog, 'custom')).toBeNull()
  })
  it('sends hosted bare and trims the rest', () => {
    expect(configOf({ provider: 'hosted', baseUrl: 'x', model: 'y' })).toEqual({ provider: 'hosted' })
    expect(configOf({ provider: 'custom', protocol: 'openai_chat', plan: '', baseUrl: ' http://h/v1 ', model: ' m ' })).toEqual({
      provider: 'custom',
      protocol: 'openai_chat',
      plan: '',
      baseUrl: 'http://h/v1',
      model: 'm',
    })
  })
  it.each([
    [{ signedIn: false, credits: null, models: [{}] }, 'pro.hostedSignIn'],
    [{ signedIn: true, credits: { enabled: false }, models: [{}] }, 'pro.hostedDisabled'],
    [{ signedIn: true, credits: { enabled: true }, models: [] }, 'pro.hostedNoModels'],
    [{ signedIn: true, credits: { enabled: true }, models: [{ id: 'm' }] }, ''],
  ])('hosted %o: %s', (input, block) => {
    expect(hostedBlock(input)).toBe(block)
  })
})
