// The extension's settings: the network proxy, launch statistics, and the assistant's connection
// (its provider, the model catalogue, the hosted models and credits, testing and saving it).
import { defineStore } from 'pinia'
import {
  GetConfig,
  GetHostedCredits,
  GetHostedModels,
  GetModelCatalog,
  GetNetworkConfig,
  LaunchStatisticsEnabled,
  SaveConfig,
  SaveNetworkConfig,
  SetLaunchStatistics,
  TestConnection,
} from '../../bindings/proService.js'
import { NetworkConfig } from '../../bridge/models.js'

export const useSettingsStore = defineStore('proSettings', {
  actions: {
    async network() {
      return new NetworkConfig(await GetNetworkConfig())
    },
    saveNetwork(config) {
      return SaveNetworkConfig(config)
    },
    launchStatistics() {
      return LaunchStatisticsEnabled()
    },
    setLaunchStatistics(on) {
      return SetLaunchStatistics(on)
    },
    // [config, catalogue]; the catalogue is null when it cannot be read.
    connection() {
      return Promise.all([GetConfig(), GetModelCatalog().catch(() => null)])
    },
    // [models, credits] of the hosted provider, each empty when it cannot be read.
    hostedOffer() {
      return Promise.all([GetHostedModels().catch(() => []), GetHostedCredits().catch(() => null)])
    },
    testConnection(config, key) {
      return TestConnection(config, key)
    },
    saveConnection(config, key) {
      return SaveConfig(config, key)
    },
  },
})
