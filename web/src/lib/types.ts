// The local API's records as the dashboard reads them (only the fields it uses). An interface
// marked "API record" is checked against that record of the API document by
// tools/apidoc/check_types.mjs (the test dashboard_types_match_api_document).

// API record: dtos.ProfileDTO
export interface Profile {
  id: string;
  channelId?: string;
  name: string;
  url: string;
  token?: string;
  snapshotUrl?: string;
  width?: number;
  height?: number;
  transport?: string;
}

// API record: dtos.ChannelDTO
export interface Channel {
  id: string;
  name: string;
  deviceId: string;
  profiles?: Profile[];
}

// API record: dtos.DeviceDTO
export interface Device {
  id: string;
  name: string;
  url: string;
  host?: string;
  port?: number;
  urn?: string;
  model?: string;
  manufacturer?: string;
  deviceType: string;
  isOnline: boolean;
  channels: Channel[];
}

// API record: dtos.HubChannelDTO
export interface HubChannel {
  id: string;
  name: string;
  hubId: string;
  channelId: string;
  isDeviceRecordingEnabled: boolean;
  isMotionDetectionEnabled: boolean;
  allowRemoteAccess: boolean;
  isEventAnalysisNotificationEnabled: boolean;
  isMotionDetectionNotificationEnabled: boolean;
  // The AI workflow that analyses this hub channel's events; absent when there is none.
  externalWorkflowId?: string;
  channels?: Channel;
  deviceId?: string;
}

// API record: dtos.ConfigDTO
export interface AppConfig {
  isOnboardingCompleted: boolean;
  autoUpdateEnabled: boolean;
  autoUpdateTime: string;
  updateChannel: string;
  timeFormat: string;
  analyticsEnabled: boolean;
  [k: string]: unknown;
}

// API record: dtos.UpdateInfoDTO
export interface UpdateInfo {
  status: string;
  currentVersion?: string;
  newVersion?: string;
  channel?: string;
  releasedAt?: string;
  error?: string;
  progress?: number;
  managedBy?: string;
}

export interface DiscoveredCamera {
  hostname: string;
  port: string | number;
  path?: string;
  urn: string;
  mac?: string;
  hardware?: string;
  name?: string;
  location?: string;
}

// An AI workflow as the workflows routes show it; sourcePrompt is the description it was
// generated from, when known.
// API record: dtos.WorkflowResponseDTO
export interface Workflow {
  id: string;
  name: string;
  configurationId: string;
  sourcePrompt?: string;
  ingest: { video: boolean; image: boolean; stream: boolean };
  triggerConditions?: { condition: string; webhookId: string }[];
}

// The reply of creating a workflow from a description.
// API record: dtos.AICreateWorkflowResponseDTO
export interface CreatedWorkflow {
  workflowId: string;
  name: string;
  prompt: string;
  schema: string;
}
