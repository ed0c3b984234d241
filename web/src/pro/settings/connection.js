// The model connection form: choices from the catalogue, what choosing a provider fills in, and the
// config that test and save send.

export const PROTOCOLS = ['openai_chat', 'openai_responses', 'anthropic_messages']
export const protocolOf = (format) => (format === 'anthropic' ? 'anthropic_messages' : String(format || ''))

// The providers to choose from: hosted, the catalogue's, and custom when the catalogue allows it.
export function providerChoices(catalog) {
  const providers = Array.isArray(catalog?.providers) ? catalog.providers : []
  const rows = [{ id: 'hosted', name: '' }]
  for (const p of providers) if (p && typeof p.id === 'string' && p.id && p.id !== 'hosted' && p.id !== 'custom') rows.push({ id: p.id, name: String(p.name || p.id) })
  if (catalog?.allow_custom_provider !== false) rows.push({ id: 'custom', name: '' })
  return rows
}

// The fields a catalogue provider suggests: its first endpoint and first default model.
export function providerDefaults(catalog, id) {
  const p = (catalog?.providers || []).find((x) => x?.id === id)
  if (!p) return null
  const ep = Array.isArray(p.endpoints) && p.endpoints.length ? p.endpoints[0] : {}
  return {
    baseUrl: String(ep.api_base || ''),
    protocol: protocolOf(ep.format),
    plan: String(ep.plan || ''),
    model: Array.isArray(p.default_models) && p.default_models.length ? String(p.default_models[0]) : '',
  }
}

export function configOf(form) {
  if (form.provider === 'hosted') return { provider: 'hosted' }
  return {
    provider: form.provider,
    protocol: form.protocol,
    plan: form.plan,
    baseUrl: form.baseUrl.trim(),
    model: form.model.trim(),
  }
}

// Why the hosted provider cannot be tested or saved now (a message key), or "".
export function hostedBlock({ signedIn, credits, models }) {
  if (!signedIn) return 'pro.hostedSignIn'
  if (credits && credits.enabled === false) return 'pro.hostedDisabled'
  if (!Array.isArray(models) || models.length === 0) return 'pro.hostedNoModels'
  return ''
}

export const isPrivacyError = (text) => String(text || '').includes('TODO_AI_PRIVACY_REQUIRED')
