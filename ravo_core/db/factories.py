"""Factories of users, project records and contributor rows with made-up content."""
import os

import factory
from factory import base

from ravo_core.db.models import Contributor, ProjectRecord, User, get_session

# The password of every made user, stored as a salted hash like any user's password.
USER_PASSWORD = os.environ.get("RAVO_FACTORY_PASSWORD", "qmvk")

session = get_session()


class RecordFactoryOptions(base.FactoryOptions):
    def _build_default_options(self):
        return super()._build_default_options() + [base.OptionDefault("session", None, inherit=True)]


class RecordFactory(factory.Factory):
    """Makes a record and adds it to the factory's session, without flushing or committing."""

    _options_class = RecordFactoryOptions

    class Meta:
        abstract = True

    @classmethod
    def _create(cls, model_class, *args, **kwargs):
        record = model_class(*args, **kwargs)
        cls._meta.session.add(record)
        return record


class UserFactory(RecordFactory):
    class Meta:
        model = User
        session = session

    full_name = factory.Faker("name")
    username = factory.Faker("user_name")
    password = USER_PASSWORD


class ProjectRecordFactory(RecordFactory):
    class Meta:
        model = ProjectRecord
        session = session

    name = factory.LazyAttribute(lambda o: "project #" + str(o))


class ContributorFactory(RecordFactory):
    class Meta:
        model = Contributor
        session = session

    project = factory.SubFactory(ProjectRecordFactory)
    user = factory.SubFactory(UserFactory)
