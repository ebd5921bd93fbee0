#include "hub/repositories/entity_ops.h"

namespace tamblo::repositories::entity_ops {

Status InUnitOfWork(const std::shared_ptr<session::Session>& root, const database::DB& db,
                    const Context& ctx, const std::function<Status(const Context&)>& fn) {
  if (root == nullptr || session::DB(ctx, db).InTransaction()) return fn(ctx);
  return root->Transaction(ctx, fn);
}

Status ExecStampedByID(const database::Handle& h, database::Sql sql, const std::string& id) {
  TAMBLO_ASSIGN_OR_RETURN(int64_t n, h.Exec(sql, {h.Now(), id}));
  if (n == 0) return models::ErrRecordNotFound;
  return OkStatus();
}

Status ExecByID(const database::Handle& h, database::Sql sql, const std::string& id) {
  TAMBLO_ASSIGN_OR_RETURN(int64_t n, h.Exec(sql, {id}));
  if (n == 0) return models::ErrRecordNotFound;
  return OkStatus();
}

Status InsertChannelProfiles(const database::Handle& h, models::Channel& channel) {
  for (models::Profile& profile : channel.Profiles) {
    profile.ChannelID = channel.ID;
    TAMBLO_RETURN_IF_ERROR(database::InsertAssociated(h, profile, "channel_id"));
  }
  return OkStatus();
}

Status InsertDeviceChannels(const database::Handle& h, models::Device& device) {
  for (models::Channel& channel : device.Channels) {
    channel.DeviceID = device.ID;
    TAMBLO_RETURN_IF_ERROR(database::InsertAssociated(h, channel, "device_id"));
    TAMBLO_RETURN_IF_ERROR(InsertChannelProfiles(h, channel));
  }
  return OkStatus();
}

Status RegisterChannelTree(const Context& ctx, const std::shared_ptr<session::ChangeNotifier>& n,
                           const models::Channel& channel) {
  TAMBLO_RETURN_IF_ERROR(session::RegisterChange(ctx, n, channel.ID, models::ObjectTypeChannel,
                                                 session::OperationCreate));
  for (const models::Profile& profile : channel.Profiles) {
    TAMBLO_RETURN_IF_ERROR(session::RegisterChange(ctx, n, profile.ID, models::ObjectTypeProfile,
                                                   session::OperationCreate));
  }
  return OkStatus();
}

Status RegisterDeviceTree(const Context& ctx, const std::shared_ptr<session::ChangeNotifier>& n,
                          const models::Device& device) {
  TAMBLO_RETURN_IF_ERROR(session::RegisterChange(ctx, n, device.ID, models::ObjectTypeDevice,
                                                 session::OperationCreate));
  for (const models::Channel& channel : device.Channels) {
    TAMBLO_RETURN_IF_ERROR(RegisterChannelTree(ctx, n, channel));
  }
  return OkStatus();
}

}  // namespace tamblo::repositories::entity_ops
