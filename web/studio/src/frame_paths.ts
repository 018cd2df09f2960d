// The paths the frame and the first screen read (paths.ts holds every path).
export const STUDIO = '/v1/studio';

export const framePaths = {
  session: `${STUDIO}/session`,
  memberships: `${STUDIO}/memberships`,
  switchStudio: `${STUDIO}/session/switch`,
  storage: `${STUDIO}/storage`,
  dashboard: `${STUDIO}/dashboard`,
  onboarding: `${STUDIO}/onboarding`,
};

// The add-ons the studio has installed (the rail shows theirs).
export const integrationsPath = `${STUDIO}/integrations`;
